// Listen addresses and client networks (net_address.h).
#include "net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace modbus {
namespace {

// Command-line text becomes socket addresses and networks, and client addresses are matched
// against those networks. The parsers write to their output as they go, so it counts only when
// they return true. allowed and address_text both go through bytes_of, so an IPv4 client of an
// IPv6 socket is matched and shown as IPv4. A port has to be the whole text: "1502x" and "" both
// fail.
bool parse_port(const std::string& text, int& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

// An address's bytes and family, IPv4-mapped IPv6 ones as IPv4.
int bytes_of(const sockaddr_storage& address, const std::uint8_t*& bytes) {
    if (address.ss_family == AF_INET) {
        bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
        return AF_INET;
    }
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    bytes = reinterpret_cast<const std::uint8_t*>(&v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return AF_INET6;
    // A mapped address, ::ffff:a.b.c.d, holds the IPv4 address in the last 4 of its 16 bytes. The
    // pointer leads into `address` and is valid only as long as that is.
    bytes += 12;
    return AF_INET;
}

bool in_network(const Network& network, int family, const std::uint8_t* bytes) {
    if (family != network.family) return false;
    const int whole = network.bits / 8, rest = network.bits % 8;
    if (std::memcmp(bytes, network.bytes, whole) != 0) return false;
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00 >> rest);
    // Testing rest first keeps bytes[whole] from being read past the address's end at /32 or /128.
    return rest == 0 || (bytes[whole] & mask) == (network.bytes[whole] & mask);
}

}  // namespace

bool parse_listen(const std::string& text, sockaddr_storage& address, std::string& why) {
    // The last colon parts off the port, as an IPv6 address has colons of its own.
    const std::size_t colon = text.rfind(':');
    int port = 0;
    if (colon == std::string::npos || colon == 0 || !parse_port(text.substr(colon + 1), port)) {
        why = "give ADDR:PORT, e.g. 127.0.0.1:1502 or [::1]:1502";
        return false;
    }
    std::string host = text.substr(0, colon);
    address = {};
    if (host == "localhost") host = "127.0.0.1";
    // "[]" is too short for this branch and fails as an IPv4 address below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) == 1) return true;
        why = "no IPv6 address between the brackets";
        return false;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) return true;
    why = "give an IPv4 address, [an IPv6 address] or localhost before the port";
    return false;
}

bool parse_network(const std::string& text, Network& network, std::string& why) {
    const std::size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    network.family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const int most = network.family == AF_INET ? 32 : 128;
    // Without a slash this full length stands, so the network is a single host.
    network.bits = most;
    if (inet_pton(network.family, host.c_str(), network.bytes) != 1) {
        why = "give an IPv4 or IPv6 address, with /BITS for a network";
        return false;
    }
    if (slash == std::string::npos) return true;
    const std::string bits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), network.bits);
    // The end check refuses trailing text such as "24x", which from_chars alone would read as 24.
    if (bits.empty() || error != std::errc{} || end != bits.data() + bits.size() || network.bits < 0 ||
        network.bits > most) {
        why = "the prefix length after / goes from 0 to " + std::to_string(most);
        return false;
    }
    return true;
}

bool allowed(const std::vector<Network>& networks, const sockaddr_storage& peer) {
    if (networks.empty()) return true;
    const std::uint8_t* bytes = nullptr;
    const int family = bytes_of(peer, bytes);
    for (const Network& network : networks)
        if (in_network(network, family, bytes)) return true;
    return false;
}

std::string address_text(const sockaddr_storage& address) {
    const std::uint8_t* bytes = nullptr;
    const int family = bytes_of(address, bytes);
    char text[INET6_ADDRSTRLEN] = "";
    // If inet_ntop fails, `text` keeps its empty string.
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

int port_of(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

}  // namespace modbus
