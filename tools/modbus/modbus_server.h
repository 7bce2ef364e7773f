// The Modbus TCP server: one thread, one poll loop over the listening
// socket, the stop signals and the connections. Each connection gathers its
// request frame by frame (frames.h); a whole one is answered with
// libmodbus's replies from registers read through the library just then.
// Idle connections, the region's state and its conditions (the discrete
// inputs) are looked at once a second, the conditions also before each
// read of the discrete inputs.
// Bounded: --max-clients connections, none idle past --idle-timeout,
// frames as the protocol bounds them; a malformed frame or a client that
// takes no answer closes its own connection only.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "discrete_inputs.h"
#include "frames.h"
#include "log_lines.h"
#include "modbus_settings.h"
#include "region_guard.h"
#include "register_access.h"

namespace modbus {

class Server {
public:
    explicit Server(const Settings& settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens: false, with the reason said, when it can't.
    bool start();
    int port() const { return port_; }

    // Serves until one of `stop_signals` comes (true) or the region went
    // stale (false).
    bool serve(const sigset_t& stop_signals);

private:
    struct Connection {
        int fd;
        std::string peer;
        std::uint8_t frame[largest_frame];
        int filled = 0;
        double last_request = 0;
    };

    void accept_clients();
    bool admit(int fd, const sockaddr_storage& peer);
    bool take_bytes(Connection& connection);
    bool answer_whole_frames(Connection& connection);
    bool answer(const Connection& connection, const std::uint8_t* frame, int size);
    Exception read_registers(const Request& request);
    Exception read_discrete_inputs(const Request& request);
    void look_at_conditions();
    Exception write_registers(const Request& request, const std::string& peer);
    Exception region_failure();
    bool region_live();
    void close_idle();
    void close(std::size_t index);

    const Settings& settings_;
    RegisterAccess registers_;
    DiscreteInputs inputs_;
    RegionGuard region_;
    Notices notices_;
    modbus_t* context_ = nullptr;
    modbus_mapping_t mapping_{};
    std::vector<std::uint16_t> image_;
    std::vector<std::uint8_t> bits_;
    int listener_ = -1;
    int port_ = 0;
    bool stale_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace modbus
