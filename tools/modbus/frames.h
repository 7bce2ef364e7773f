// Modbus TCP frames as the protocol bounds them: a 7-byte header (the
// transaction, protocol 0, the length of what follows it, the unit) and a
// request of at most 253 bytes. A frame that breaks these rules is
// malformed: its connection is closed, as nothing after it can be framed.
#pragma once

#include <modbus.h>

#include <cstdint>

namespace modbus {

inline constexpr int header_size = 7;
inline constexpr int largest_frame = MODBUS_MAX_ADU_LENGTH;           // 260: the header and 253 bytes
inline constexpr int largest_read = MODBUS_MAX_READ_REGISTERS;        // 125 registers in one read (03, 04)
inline constexpr int largest_bits_read = MODBUS_MAX_READ_BITS;        // 2000 discrete inputs in one read (02)
inline constexpr int largest_write = MODBUS_MAX_WRITE_REGISTERS;      // 123 registers in one write (16)
static_assert(largest_frame == header_size + MODBUS_MAX_PDU_LENGTH);

// The exception codes this server answers.
enum Exception : std::uint8_t {
    no_exception = 0,
    illegal_function = 1,
    illegal_address = 2,
    illegal_value = 3,
    device_failure = 4,
};

enum Function : std::uint8_t {
    read_discrete = 2,
    read_holding = 3,
    read_input = 4,
    write_single = 6,
    write_multiple = 16,
};

// The size of the whole frame that `header` (header_size bytes) begins, or
// 0 when the header is malformed.
int frame_size(const std::uint8_t* header);

struct Request {
    bool malformed = false;       // close the connection
    Exception exception = no_exception;   // answer this instead
    std::uint8_t function = 0;
    int first = 0, count = 0;     // the registers (or discrete inputs) named
    const std::uint8_t* values = nullptr;   // a write's registers, big-endian, `count` of them
};

// What a whole frame (frame_size() bytes) asks. Counts out of the
// protocol's bounds answer illegal_value, registers past 65535
// illegal_address, any function but 02, 03, 04, 06 and 16 (and the writes
// when `writes` is false) illegal_function; a request whose length does not fit
// its function is malformed.
Request parse_request(const std::uint8_t* frame, int size, bool writes);

}  // namespace modbus
