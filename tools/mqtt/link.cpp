// The broker session on libmosquitto (link.h).
#include "link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "escape.h"

namespace bridge {
namespace {

constexpr double first_delay_s = 0.5;
constexpr double longest_delay_s = 30;
constexpr double close_wait_s = 2;
// How long a connection must have stayed up for the next delay to start
// again from the first step: a broker that drops the bridge at once, again
// and again, sees it come back ever more slowly.
constexpr double stable_s = 10;
constexpr std::size_t largest_warned_topics = 64;

// CONNACK codes that a retry can't mend: the broker will say the same again.
bool refused_for_good(int protocol, int code) {
    if (protocol != MQTT_PROTOCOL_V5)
        return code == CONNACK_REFUSED_PROTOCOL_VERSION || code == CONNACK_REFUSED_IDENTIFIER_REJECTED ||
               code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
    switch (code) {
    case MQTT_RC_MALFORMED_PACKET: case MQTT_RC_PROTOCOL_ERROR: case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_CLIENTID_NOT_VALID: case MQTT_RC_BAD_USERNAME_OR_PASSWORD: case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED: case MQTT_RC_BAD_AUTHENTICATION_METHOD: case MQTT_RC_TOPIC_NAME_INVALID:
    case MQTT_RC_PACKET_TOO_LARGE: case MQTT_RC_PAYLOAD_FORMAT_INVALID: case MQTT_RC_RETAIN_NOT_SUPPORTED:
    case MQTT_RC_QOS_NOT_SUPPORTED:
        return true;
    }
    return false;
}

bool about_credentials(int protocol, int code) {
    return protocol == MQTT_PROTOCOL_V5
               ? code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED
               : code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
}

// libmosquitto's texts end with a full stop, which the bridge's lines add
// to themselves where they need one.
std::string sentence_part(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string error_text(int rc) {
    return sentence_part(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

// The length of a PUBLISH packet on the wire: fixed header with its
// variable-length remaining length, topic, packet id (QoS 1 and 2) and, with
// MQTT 5, an empty property list.
std::size_t publish_packet_size(std::size_t topic, std::size_t payload, int qos, bool v5) {
    const std::size_t remaining = 2 + topic + (qos ? 2 : 0) + (v5 ? 1 : 0) + payload;
    const std::size_t length_bytes = remaining < 128 ? 1 : remaining < 16384 ? 2 : remaining < 2097152 ? 3 : 4;
    return 1 + length_bytes + remaining;
}

// A key with a passphrase is refused rather than asked for on a terminal
// that a service has not got.
int no_passphrase(char*, int, int, void*) { return 0; }

void sleep_ms(int ms) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);   // a signal ends it early, as it should
}

}  // namespace

bool Link::open(const Settings& settings, const std::string& will_topic, std::string_view will_payload) {
    settings_ = &settings;
    mosquitto_lib_init();
    mosq_ = mosquitto_new(settings.client_id.empty() ? nullptr : settings.client_id.c_str(), true, this);
    if (!mosq_) {
        say(std::string("can't make an MQTT client: ") +
            (errno == EINVAL ? "the client id is no valid UTF-8" : std::strerror(errno)));
        return false;
    }
    const auto failed = [](const char* what, int rc) {
        say(std::string(what) + ": " + error_text(rc));
        return false;
    };
    int rc = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings.protocol);
    if (rc != MOSQ_ERR_SUCCESS) return failed("can't choose the protocol version", rc);
    if (!will_topic.empty()) {
        rc = mosquitto_will_set(mosq_, will_topic.c_str(), static_cast<int>(will_payload.size()),
                                will_payload.data(), settings.qos, true);
        if (rc != MOSQ_ERR_SUCCESS) return failed("can't set the last will", rc);
    }
    if (!settings.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                       settings.has_password ? settings.password.c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return failed("can't set the user name", rc);
    }
    if (settings.tls()) {
        const auto path = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
        rc = mosquitto_tls_set(mosq_, path(settings.cafile), path(settings.capath), path(settings.cert),
                               path(settings.key), no_passphrase);
        if (rc != MOSQ_ERR_SUCCESS) return failed("can't set up TLS", rc);
        // The broker's certificate must chain to the CA given and name the
        // host connected to: no way around either is offered.
        rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
        if (rc != MOSQ_ERR_SUCCESS) return failed("can't set up TLS", rc);
    }
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_message_v5_callback_set(mosq_, on_message);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_log_callback_set(mosq_, on_log);
    return true;
}

Link::~Link() {
    if (mosq_) mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

std::string Link::where() const { return settings_->host + ":" + std::to_string(settings_->port); }

void Link::connect() {
    const int rc = mosquitto_connect_async(mosq_, settings_->host.c_str(), settings_->port, settings_->keepalive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        connecting_ = true;
        return;
    }
    lost(rc == MOSQ_ERR_EAI ? "can't find the host " + settings_->host : error_text(rc));
}

// The connection failed or dropped: try again after a delay that doubles up
// to half a minute, jittered so that a fleet that lost its broker at once
// does not come back at once.
void Link::lost(const std::string& why) {
    const bool was_up = up_;
    connecting_ = up_ = false;
    if (!refusal_.empty()) return;
    if (was_up && now_s() - connected_at_s_ >= stable_s) delay_s_ = 0;
    delay_s_ = delay_s_ == 0 ? first_delay_s : std::min(2 * delay_s_, longest_delay_s);
    next_attempt_s_ = now_s() + delay_s_ * std::uniform_real_distribution<double>(0.5, 1)(jitter_);
    const std::string again =
        "; trying again, at most " + std::to_string(static_cast<int>(longest_delay_s)) + " s apart";
    if (was_up) notices_.change("lost the broker at " + where() + ": " + why + again);
    else notices_.failure("attempt", "can't reach the broker at " + where() + ": " + why + again);
}

void Link::step(int wait_ms) {
    if (!connecting_ && refusal_.empty() && now_s() >= next_attempt_s_) connect();
    if (!connecting_) {
        const int until_attempt = static_cast<int>((next_attempt_s_ - now_s()) * 1000) + 1;
        sleep_ms(std::clamp(until_attempt, 0, wait_ms));
        return;
    }
    const int rc = mosquitto_loop(mosq_, wait_ms, 1);
    if (rc != MOSQ_ERR_SUCCESS) lost(error_text(rc));
    while (!arrived_.empty()) {
        const Arrived message = std::move(arrived_.front());
        arrived_.pop_front();
        if (receiver_) receiver_(message.topic, message.payload, message.retained);
    }
}

bool Link::take_new_session() { return std::exchange(new_session_, false); }

bool Link::busy() const { return up_ && (mosquitto_want_write(mosq_) || !unacknowledged_.empty()); }

bool Link::fits(const std::string& topic, std::string_view payload) {
    const bool v5 = settings_->protocol == MQTT_PROTOCOL_V5;
    const std::size_t size = publish_packet_size(topic.size(), payload.size(), settings_->qos, v5);
    const long largest = broker_max_packet_ ? std::min<long>(broker_max_packet_, settings_->max_packet)
                                            : settings_->max_packet;
    if (size <= static_cast<std::size_t>(largest)) return true;
    const std::string warning = "warning: not sending " + escape::for_terminal(topic) + ": its " +
                                std::to_string(size) + "-byte message is over the " + std::to_string(largest) +
                                " bytes " +
                                (largest == broker_max_packet_ ? "that the broker takes" : "of --max-packet");
    // Once for each topic; result topics come from senders, so past a few
    // dozen the warnings share one rate limit instead.
    if (oversize_warned_.size() >= largest_warned_topics) notices_.failure("oversize", warning);
    else if (oversize_warned_.insert(topic).second) say(warning + " (said once for this topic)");
    return false;
}

bool Link::publish(const std::string& topic, std::string_view payload, bool retain) {
    if (!up_ || !fits(topic, payload)) return false;
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          settings_->qos, retain) != MOSQ_ERR_SUCCESS)
        return false;
    if (settings_->qos > 0) unacknowledged_.insert(mid);
    return true;
}

bool Link::subscribe(const std::string& filter, bool stored) {
    // A retained write would act again at every new session. With MQTT 5
    // the broker is asked to send none when the bridge subscribes, and to
    // keep the retain flag of what it forwards live, so that the bridge sees
    // and refuses every retained write. With 3.1.1 the bridge refuses those
    // sent when it subscribes; one sent live comes without its flag.
    const int rc = settings_->protocol == MQTT_PROTOCOL_V5 && !stored
                       ? mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), settings_->qos,
                                                MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                                nullptr)
                       : mosquitto_subscribe(mosq_, nullptr, filter.c_str(), settings_->qos);
    return rc == MOSQ_ERR_SUCCESS;
}

bool Link::close(const std::string& topic, std::string_view payload) {
    if (!up_) return false;
    int mid = 0;
    if (!topic.empty() && mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                            payload.data(), settings_->qos, true) == MOSQ_ERR_SUCCESS &&
        settings_->qos > 0)
        unacknowledged_.insert(mid);
    // Everything on its way leaves (and with QoS 1 or 2 is acknowledged)
    // first, within a bound.
    const double deadline = now_s() + close_wait_s;
    const auto sent = [&] { return settings_->qos == 0 ? !mosquitto_want_write(mosq_) : unacknowledged_.empty(); };
    while (!sent() && now_s() < deadline && mosquitto_loop(mosq_, 50, 1) == MOSQ_ERR_SUCCESS) {
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
    up_ = connecting_ = false;
    return true;
}

void Link::on_connect(mosquitto*, void* self, int code, int, const mosquitto_property* properties) {
    Link& link = *static_cast<Link*>(self);
    const int protocol = link.settings_->protocol;
    if (code == 0) {
        link.up_ = link.new_session_ = true;
        link.connected_at_s_ = now_s();
        // What the last session left unacknowledged is libmosquitto's to
        // send again; the new session republishes everything anyway.
        link.unacknowledged_.clear();
        std::uint32_t largest = 0;
        link.broker_max_packet_ =
            mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &largest, false) ? largest : 0;
        link.notices_.change("connected to " + link.where() +
                             (protocol == MQTT_PROTOCOL_V5 ? " (MQTT 5)" : " (MQTT 3.1.1)") +
                             (link.broker_max_packet_ ? ", which takes messages of up to " +
                                                            std::to_string(link.broker_max_packet_) + " bytes"
                                                      : ""));
        return;
    }
    const std::string why =
        sentence_part(protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(code) : mosquitto_connack_string(code));
    if (!refused_for_good(protocol, code)) {
        link.notices_.failure("refused", "the broker at " + link.where() + " turned the connection away for now: " + why);
        return;
    }
    link.refusal_ = "the broker at " + link.where() + " refused the connection: " + why +
                    (about_credentials(protocol, code) ? " (check --username and the password, and the broker's ACL)"
                                                       : "");
}

void Link::on_message(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
    Link& link = *static_cast<Link*>(self);
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
    link.arrived_.push_back({message->topic, std::string(payload), message->retain});
}

void Link::on_publish(mosquitto*, void* self, int mid) {
    Link& link = *static_cast<Link*>(self);
    link.unacknowledged_.erase(mid);
}

// libmosquitto's own errors, such as why a TLS handshake failed.
void Link::on_log(mosquitto*, void* self, int level, const char* text) {
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<Link*>(self)->notices_.failure("library", text);
}

}  // namespace bridge
