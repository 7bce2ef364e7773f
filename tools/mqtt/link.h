// The bridge's session with its broker, on libmosquitto without threads of
// its own: the bridge's loop calls step(), which connects when due, runs the
// network for a bounded time and calls back for every message that arrives.
// A connection that fails or drops is tried again with a growing, jittered
// delay, which starts again from its first step only after a connection has
// stayed up a while; a broker's refusal that no retry can mend (credentials,
// access, a client id it will not take) ends the session for good. No
// message larger than the broker takes (its announced maximum with MQTT 5,
// or --max-packet) is sent: that would cost the connection.
#pragma once

#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "notices.h"
#include "mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace bridge {

class Link {
public:
    using Receiver = std::function<void(std::string_view topic, std::string_view payload, bool retained)>;

    // Prepares the session: credentials, TLS, and `will_payload` retained on
    // `will_topic` as the broker's last will (none when the topic is
    // empty). Says why and gives false on failure.
    bool open(const Settings& settings, const std::string& will_topic, std::string_view will_payload);
    ~Link();

    void receive(Receiver receiver) { receiver_ = std::move(receiver); }

    // Connects when due, then runs the network for up to `wait_ms`, then
    // hands each message that arrived meanwhile to the receiver: outside
    // libmosquitto's callbacks, where the receiver may publish.
    void step(int wait_ms);

    // A CONNACK accepted the session, and the connection is still up.
    bool up() const { return up_; }
    // True once after each accepted CONNACK: a new session wants everything.
    bool take_new_session();
    // The broker refused for good; the text says why.
    const std::string& refusal() const { return refusal_; }
    // Messages wait to be written or, with QoS 1 or 2, to be acknowledged:
    // the broker or the link is slower than the values change. A caller that
    // then holds back keeps the bridge's memory bounded, and nothing long
    // overwritten waits to burst out when the broker comes back.
    bool busy() const;

    // False when not sent: the link is down, or the message is larger than
    // the broker takes (then a warning, once for the topic).
    bool publish(const std::string& topic, std::string_view payload, bool retain);
    // Subscribes to `filter`: with `stored`, the broker's retained messages
    // come too (flagged retained); else, with MQTT 5, none does.
    bool subscribe(const std::string& filter, bool stored = false);

    // Publishes `payload` retained on `topic` (unless the topic is empty),
    // waits a little for it and what was published before to leave (and,
    // with QoS 1 or 2, to be acknowledged), then disconnects. False when
    // the link was down, and nothing was published.
    bool close(const std::string& topic, std::string_view payload);

private:
    void connect();
    void lost(const std::string& why);
    std::string where() const;
    bool fits(const std::string& topic, std::string_view payload);

    static void on_connect(mosquitto*, void* self, int code, int flags, const mqtt5__property*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message,
                           const mqtt5__property*);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    mosquitto* mosq_ = nullptr;
    const Settings* settings_ = nullptr;
    Receiver receiver_;
    struct Arrived {
        std::string topic, payload;
        bool retained;
    };
    std::deque<Arrived> arrived_;
    Notices notices_;

    bool connecting_ = false;   // a socket is open or opening
    bool up_ = false;
    bool new_session_ = false;
    std::string refusal_;
    double next_attempt_s_ = 0;
    double delay_s_ = 0;
    double connected_at_s_ = 0;
    long broker_max_packet_ = 0;   // 0: none announced
    std::set<std::string> oversize_warned_;
    std::set<int> unacknowledged_;   // message ids of QoS 1 and 2
    std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace bridge
