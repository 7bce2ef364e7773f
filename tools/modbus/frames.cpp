// Framing and requests (frames.h).
#include "frames.h"

namespace modbus {
namespace {

// Modbus sends words big-endian, so they are put together byte by byte, whatever the host's order.
int word_at(const std::uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

Request refused(Exception exception) {
    Request request;
    request.exception = exception;
    return request;
}

Request malformed() {
    Request request;
    request.malformed = true;
    return request;
}

// A read, or a write of one: the function, then two words. A single
// write's second word is the value.
Request two_words(std::uint8_t function, const std::uint8_t* pdu, int pdu_size) {
    // One byte for the function and two for each word.
    if (pdu_size != 5) return malformed();
    Request request;
    request.function = function;
    request.first = word_at(pdu + 1);
    if (function == write_single) {
        request.count = 1;
        // Points into the caller's frame, not to a copy, so the frame must outlive the request.
        // The count check below is skipped because the count is fixed and any value may be
        // written.
        request.values = pdu + 3;
        return request;
    }
    request.count = word_at(pdu + 3);
    const int largest = function == read_discrete ? largest_bits_read : largest_read;
    // The length fits, so this is an exception to answer and not a malformed frame: the connection
    // can go on.
    if (request.count < 1 || request.count > largest) request.exception = illegal_value;
    return request;
}

// A write of several: first, count, the byte count, then the values.
Request multiple(const std::uint8_t* pdu, int pdu_size) {
    // The size test must come first, as pdu[5], the byte count, exists only in a request of at
    // least 6 bytes.
    if (pdu_size < 6 || pdu_size != 6 + pdu[5]) return malformed();
    Request request;
    request.function = write_multiple;
    request.first = word_at(pdu + 1);
    request.count = word_at(pdu + 3);
    request.values = pdu + 6;
    // The byte count must agree with the register count: 3 registers need 6 bytes, which makes a
    // request of 12.
    if (request.count < 1 || request.count > largest_write || pdu[5] != 2 * request.count)
        request.exception = illegal_value;
    return request;
}

}  // namespace

int frame_size(const std::uint8_t* header) {
    const int length = word_at(header + 4);   // the unit and the request
    // `length` includes the unit, which is also the header's last byte, hence the + 1 here and the
    // - 1 below. It runs from 2 (unit and function) to 260 - 7 + 1 = 254. A read has length 6, so
    // its frame is 7 - 1 + 6 = 12 bytes.
    if (word_at(header + 2) != 0 || length < 2 || length > largest_frame - header_size + 1) return 0;
    return header_size - 1 + length;
}

Request parse_request(const std::uint8_t* frame, int size, bool writes) {
    const std::uint8_t* pdu = frame + header_size;
    const int pdu_size = size - header_size;
    // Present in any frame that frame_size() accepted, since its length is at least 2.
    const std::uint8_t function = pdu[0];
    Request request;
    if (function == read_discrete || function == read_holding || function == read_input) request = two_words(function, pdu, pdu_size);
    else if (function == write_single && writes) request = two_words(function, pdu, pdu_size);
    else if (function == write_multiple && writes) request = multiple(pdu, pdu_size);
    else return refused(illegal_function);
    // The sum is the end, one past the last register: first 65535 with count 1 gives 65536 and
    // passes, with count 2 it is refused. A count already refused keeps its illegal_value.
    if (!request.malformed && !request.exception && request.first + request.count > 65536)
        request.exception = illegal_address;
    return request;
}

}  // namespace modbus
