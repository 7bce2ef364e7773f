// The server's loop (modbus_server.h).
#include "modbus_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavoshm.h"

namespace modbus {
namespace {

constexpr int poll_ms = 1000;           // the idle connections and the region are looked at this often
// So that a flood of connections can't starve the others.
constexpr int accepts_per_round = 64;

bool is_read(std::uint8_t function) { return function == read_holding || function == read_input; }

std::string registers_text(const Request& request) {
    return request.count == 1 ? "register " + std::to_string(request.first)
                              : "registers " + std::to_string(request.first) + " to " +
                                    std::to_string(request.first + request.count - 1);
}

}  // namespace

Server::Server(const Settings& settings)
    : settings_(settings),
      registers_(settings.encoding, settings.map_path.empty() ? nullptr : &settings.map, settings.allow_writes),
      inputs_(settings.map_path.empty() ? nullptr : &settings.map),
      image_(tavoshm::register_count),
      bits_(inputs_.count()) {
    mapping_.nb_registers = mapping_.nb_input_registers = tavoshm::register_count;
    // Functions 03 and 04 answer from the same image.
    mapping_.tab_registers = mapping_.tab_input_registers = image_.data();
    mapping_.nb_input_bits = inputs_.count();
    mapping_.tab_input_bits = bits_.data();
}

Server::~Server() {
    while (!connections_.empty()) close(connections_.size() - 1);
    if (listener_ >= 0) ::close(listener_);
    if (context_) modbus_free(context_);
}

bool Server::start() {
    const sockaddr_storage& address = settings_.address;
    listener_ = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        say("can't listen on " + settings_.address_text + ": " + std::strerror(errno) +
            (errno == EACCES ? " (a port below 1024 needs CAP_NET_BIND_SERVICE)" : ""));
        return false;
    }
    port_ = port_of(bound);
    // The context only frames replies: its address is never connected to.
    context_ = modbus_new_tcp("127.0.0.1", port_);
    if (!context_) say(std::string("libmodbus: ") + modbus_strerror(errno));
    return context_ != nullptr;
}

bool Server::serve(const sigset_t& stop_signals) {
    const int signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    std::vector<pollfd> polled;
    double last_look = now_s();
    while (!stale_) {
        polled.assign({{signals, POLLIN, 0}, {listener_, POLLIN, 0}});
        for (const auto& connection : connections_) polled.push_back({connection->fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), poll_ms) < 0 && errno != EINTR) break;
        if (polled[0].revents) break;
        // From the last, so that a closed connection moves none still to be looked at.
        for (std::size_t n = polled.size() - 2; n-- > 0;)
            if (polled[n + 2].revents && !take_bytes(*connections_[n])) close(n);
        if (polled[1].revents & POLLIN) accept_clients();
        if (now_s() - last_look < poll_ms / 1000.0) continue;
        close_idle();
        region_live();
        look_at_conditions();
        last_look = now_s();
    }
    ::close(signals);
    return !stale_;
}

void Server::accept_clients() {
    for (int n = 0; n < accepts_per_round; ++n) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!admit(fd, peer)) ::close(fd);
    }
}

bool Server::admit(int fd, const sockaddr_storage& peer) {
    const std::string who = address_text(peer);
    if (!allowed(settings_.allow_from, peer)) {
        notices_.failure("refused", "refused a connection from " + who + ": not in --allow-from");
        return false;
    }
    if (connections_.size() >= static_cast<std::size_t>(settings_.max_clients)) {
        notices_.failure("full", "refused a connection from " + who + ": " + std::to_string(settings_.max_clients) +
                                     " connections are open (--max-clients)");
        return false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = who;
    connection->last_request = now_s();
    connections_.push_back(std::move(connection));
    return true;
}

// Takes what the connection sent: as much as one frame's buffer holds, in
// one call (a client that sends more is read on at the next round). False:
// close it.
bool Server::take_bytes(Connection& connection) {
    const ssize_t got = recv(connection.fd, connection.frame + connection.filled,
                             sizeof connection.frame - connection.filled, 0);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (got == 0) return false;   // the client closed it
    connection.filled += static_cast<int>(got);
    return answer_whole_frames(connection);
}

// Answers each whole frame in the buffer and keeps the start of the next.
bool Server::answer_whole_frames(Connection& connection) {
    int at = 0;
    while (connection.filled - at >= header_size) {
        const int size = frame_size(connection.frame + at);
        if (size == 0) {
            notices_.failure("malformed", "closed the connection of " + connection.peer +
                                              ": a malformed frame header (not Modbus TCP?)");
            return false;
        }
        if (connection.filled - at < size) break;
        if (!answer(connection, connection.frame + at, size)) return false;
        connection.last_request = now_s();
        at += size;
    }
    std::memmove(connection.frame, connection.frame + at, connection.filled - at);
    connection.filled -= at;
    return true;
}

bool Server::answer(const Connection& connection, const std::uint8_t* frame, int size) {
    const Request request = parse_request(frame, size, settings_.allow_writes);
    if (request.malformed) {
        notices_.failure("malformed", "closed the connection of " + connection.peer + ": a malformed request");
        return false;
    }
    Exception exception = request.exception;
    if (!exception && request.function == read_discrete) exception = read_discrete_inputs(request);
    else if (!exception) exception = is_read(request.function) ? read_registers(request)
                                                               : write_registers(request, connection.peer);
    if (exception == illegal_function && !settings_.allow_writes &&
        (frame[header_size] == write_single || frame[header_size] == write_multiple))
        notices_.failure("write off", "refused a write from " + connection.peer + ": writes are off (--allow-writes)");
    modbus_set_socket(context_, connection.fd);
    const int sent = exception ? modbus_reply_exception(context_, frame, exception)
                               : modbus_reply(context_, frame, size, &mapping_);
    if (sent >= 0) return true;
    notices_.failure("unanswered", "closed the connection of " + connection.peer + ": it takes no answer (" +
                                       modbus_strerror(errno) + ")");
    return false;
}

Exception Server::read_registers(const Request& request) {
    if (!registers_.whole_values(request.first, request.count)) return illegal_address;
    if (const Exception failure = region_failure()) return failure;
    if (!registers_.read(request.first, request.count, image_.data())) {
        notices_.failure("region", "/shm_tavo could not be attached; reads answer exception 04");
        return device_failure;
    }
    if (region_.attached()) notices_.change("attached /shm_tavo");
    return no_exception;
}

// Answers from the conditions as they are now; with no region, the
// liveness reads 0 and the alarms as they were (never an exception 04:
// input 0 says the region is not there).
Exception Server::read_discrete_inputs(const Request& request) {
    if (request.first + request.count > inputs_.count()) return illegal_address;
    look_at_conditions();
    inputs_.fill(request.first, request.count, bits_.data());
    return no_exception;
}

// Looks at the heartbeats and limited fields through the library while the
// region may be read, and says each change of its liveness.
void Server::look_at_conditions() {
    std::string why;
    const bool there = !stale_ && region_.may_call(why);
    bool answered = false;
    const bool was_live = inputs_.live();
    inputs_.look(there, now_s(), [&answered](const tavoshm::Field& field) {
        std::string text = shm_read(field.offset, 1);
        answered |= !text.empty();
        return text;
    });
    if (answered && region_.attached()) notices_.change("attached /shm_tavo");
    if (inputs_.has_heartbeats() && inputs_.live() != was_live)
        notices_.change(inputs_.live() ? "/shm_tavo is live: every heartbeat changes (discrete input 0 reads 1)"
                                       : "/shm_tavo is stale: a heartbeat stopped changing or the region is gone "
                                         "(discrete input 0 reads 0)");
}

Exception Server::write_registers(const Request& request, const std::string& peer) {
    const std::string what = registers_text(request) + " from " + peer;
    if (!registers_.whole_values(request.first, request.count) || !registers_.writable(request.first, request.count)) {
        notices_.failure("write refused",
                         "refused a write of " + what + ": not whole writable fields; nothing written");
        return illegal_address;
    }
    if (const Exception failure = region_failure()) return failure;
    const std::string statuses = registers_.write(request.first, request.count, request.values);
    const bool done = statuses.find_first_not_of("0,") == std::string::npos;
    notices_.failure("write", "write of " + what + ": " + statuses);
    if (done && region_.attached()) notices_.change("attached /shm_tavo");
    return done ? no_exception : device_failure;
}

// device_failure while the library may not be called (the region is not
// there yet, or went stale), else no_exception. Whether the region went
// stale is looked at once a second: a cut one stops the server at once
// (region_guard.h).
Exception Server::region_failure() {
    if (stale_) return device_failure;
    std::string why;
    if (region_.may_call(why)) return no_exception;
    notices_.failure("region", "waiting for /shm_tavo: " + why + "; requests answer exception 04");
    return device_failure;
}

// Whether the object attached is still the publisher's; once it is not, the
// server stops, as only a new process maps the new region.
bool Server::region_live() {
    if (stale_) return false;
    const region_state::State state = region_.state();
    if (state == region_state::State::live) return true;
    say(region_state::what_happened(state) + "; stopping");
    stale_ = true;
    return false;
}

void Server::close_idle() {
    const double now = now_s();
    for (std::size_t n = connections_.size(); n-- > 0;) {
        if (now - connections_[n]->last_request < settings_.idle_timeout_s) continue;
        notices_.failure("idle", "closed the connection of " + connections_[n]->peer + ": no whole request for " +
                                     std::to_string(settings_.idle_timeout_s) + " s (--idle-timeout)");
        close(n);
    }
}

void Server::close(std::size_t index) {
    ::close(connections_[index]->fd);
    connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace modbus
