// Addresses on the command line: where to listen (ADDR:PORT) and which
// clients may connect (--allow-from CIDR).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace modbus {

// An IPv4 address, [an IPv6 address] or localhost, a colon, a port (0: any
// free one). False with `why` set when `text` is none.
bool parse_listen(const std::string& text, sockaddr_storage& address, std::string& why);

// A network: ADDR/BITS, or ADDR alone for one host; IPv4 or IPv6.
struct Network {
    int family = 0;             // AF_INET or AF_INET6
    std::uint8_t bytes[16] = {};
    int bits = 0;
};

bool parse_network(const std::string& text, Network& network, std::string& why);

// Whether `peer` lies in one of `networks` (all peers when there are none).
// An IPv4 client of an IPv6 socket counts as its IPv4 address.
bool allowed(const std::vector<Network>& networks, const sockaddr_storage& peer);

// The address without its port, as inet_ntop writes it.
std::string address_text(const sockaddr_storage& address);

// The port of a bound socket's address.
int port_of(const sockaddr_storage& address);

}  // namespace modbus
