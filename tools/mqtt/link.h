// The bridge's session with its broker, on libmosquitto without threads of
// its own: the bridge's loop calls step(), which connects when due, runs the
// network for a bounded time and calls back for every message that arrives.
// A connection that fails or drops is tried again with a growing, jittered
// delay; a broker's refusal that no retry can mend (credentials, access, a
// client id it will not take) ends the session for good.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "notices.h"
#include "settings.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace bridge {

class Link {
public:
    using Receiver = std::function<void(std::string_view topic, std::string_view payload, bool retained)>;

    // Prepares the session: credentials, TLS, and `will_payload` retained on
    // `will_topic` as the broker's last will. Says why and gives false on
    // failure.
    bool open(const Settings& settings, const std::string& will_topic, std::string_view will_payload);
    ~Link();

    void receive(Receiver receiver) { receiver_ = std::move(receiver); }

    // Connects when due, then runs the network for up to `wait_ms`.
    void step(int wait_ms);

    // A CONNACK accepted the session, and the connection is still up.
    bool up() const { return up_; }
    // True once after each accepted CONNACK: a new session wants everything.
    bool take_new_session();
    // The broker refused for good; the text says why.
    const std::string& refusal() const { return refusal_; }
    // Packets wait to be written: the broker or the link is slower than the
    // values change.
    bool busy() const;

    bool publish(const std::string& topic, std::string_view payload, bool retain);
    bool subscribe(const std::string& filter);

    // Publishes `payload` retained on `topic`, waits a little for it to leave
    // (and, with QoS 1 or 2, to be acknowledged), then disconnects.
    void close(const std::string& topic, std::string_view payload);

private:
    void connect();
    void lost(const std::string& why);
    std::string where() const;

    static void on_connect(mosquitto*, void* self, int code, int flags, const mqtt5__property*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message,
                           const mqtt5__property*);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    mosquitto* mosq_ = nullptr;
    const Settings* settings_ = nullptr;
    Receiver receiver_;
    Notices notices_;

    bool connecting_ = false;   // a socket is open or opening
    bool up_ = false;
    bool new_session_ = false;
    bool ever_tried_ = false;
    std::string refusal_;
    double next_attempt_s_ = 0;
    double delay_s_ = 0;
    int last_acked_mid_ = -1;
    std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace bridge
