// What a command line of tavoshm-modbus asks for, checked: every value here
// is in range, the map was readable at start.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "encoding.h"
#include "field_map.h"
#include "net_address.h"

namespace modbus {

struct Settings {
    sockaddr_storage address{};
    std::string address_text = "127.0.0.1:1502";
    std::vector<Network> allow_from;        // empty: every client
    std::vector<std::string> allow_from_text;
    Encoding encoding;
    bool allow_writes = false;
    std::string map_path;                   // "" when none
    fieldmap::FieldMap map;
    int max_clients = 16;                   // connections open at once
    int idle_timeout_s = 60;                // a connection without a whole request for this long is closed
};

}  // namespace modbus
