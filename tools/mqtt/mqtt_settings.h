// What a command line of tavoshm-mqtt asks for, checked: every value here is
// in range, every file named was readable at start.
#pragma once

#include <string>
#include <vector>

#include "field_map.h"
#include "region_map.h"

namespace bridge {

// The largest message sent unless --max-packet says otherwise: what the
// strictest of the common brokers and cloud services take. A whole region's
// snapshot fits.
inline constexpr long default_max_packet = 131072;
// The largest that MQTT can carry.
inline constexpr long largest_max_packet = 268435460;

struct Settings {
    // The broker and the session.
    std::string host = "localhost";
    int port = 1883;                    // 8883 with TLS, unless given
    std::string client_id;              // empty: libmosquitto makes one up
    int qos = 0;
    int keepalive_s = 60;
    int protocol = 4;                   // MQTT_PROTOCOL_V311, or 5
    long max_packet = default_max_packet;   // the largest message sent, in bytes on the wire
    std::string username;               // empty: none
    bool has_password = false;
    std::string password;               // from a file or the environment, never the command line

    // TLS, on when a CA is given; the broker's certificate and name are always checked.
    std::string cafile, capath, cert, key;
    bool tls() const { return !cafile.empty() || !capath.empty(); }

    // What is published and taken.
    std::string prefix;                 // "tavoshm/HOSTNAME" unless given
    std::vector<const tavoshm::Field*> fields;   // ascending, each once
    int interval_ms = 100;
    int snapshot_s = 0;                 // 0: no snapshot
    bool allow_writes = false;

    // With a field map: named topics and writes, and Home Assistant's
    // discovery configs (named_fields.h).
    std::string map_path;               // "" when none
    fieldmap::FieldMap map;
    bool named_only = false;            // no offset topics for unnamed fields
    bool ha_discovery = false;
    std::string ha_prefix;              // "homeassistant" unless given
    bool ha_remove = false;             // clear the configs, then stop
};

// The environment variable a password may come from.
inline constexpr char password_variable[] = "TAVOSHM_MQTT_PASSWORD";

}  // namespace bridge
