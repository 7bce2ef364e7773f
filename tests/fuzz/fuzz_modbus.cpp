// tavoshm-modbus's handling of a request frame over arbitrary bytes, writes
// allowed, in each word order and form of reals: a frame is malformed,
// refused with an exception, or served; a read fills only the registers it
// names; a write changes no byte outside the fields its registers name, and
// none outside the writable groups. The input: the frame, then a byte that
// fills the region, then one that chooses the encoding (FuzzedDataProvider
// takes integers from the end).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_region.h"
#include "register_access.h"

using namespace tavoshm;
using namespace tavoshm::fuzz;

namespace {

// Whether byte `at` belongs to a field whose registers meet the request's.
bool named(int at, const modbus::Request& request) {
    for (int reg = request.first; reg < request.first + request.count; ++reg) {
        const Field& field = field_of(*registers_holding(reg));
        if (at >= field.offset && at < field.offset + field.width) return true;
    }
    return false;
}

void check_read(modbus::RegisterAccess& registers, const modbus::Request& request) {
    std::vector<std::uint16_t> image(register_count, 0xA5A5);
    if (!registers.read(request.first, request.count, image.data())) finding("a read of the region failed");
    for (int reg = 0; reg < register_count; ++reg)
        if ((reg < request.first || reg >= request.first + request.count) && image[reg] != 0xA5A5)
            finding("a register outside the read filled", std::to_string(reg));
}

void check_write(modbus::RegisterAccess& registers, const modbus::Request& request) {
    const std::vector<unsigned char> before(region, region + region_size);
    const std::string statuses = registers.write(request.first, request.count, request.values);
    for (int at = 0; at < region_size; ++at)
        if (region[at] != before[at] && (!named(at, request) || !in_writable_group(at)))
            finding("a byte changed", std::to_string(at) + " after a write of " + std::to_string(request.first) +
                                          "+" + std::to_string(request.count) + ": " + statuses);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::uint8_t choice = data.ConsumeIntegral<std::uint8_t>();
    const modbus::Encoding encoding{choice & 1 ? modbus::WordOrder::low_first : modbus::WordOrder::high_first,
                                    choice & 2 ? modbus::Reals::f32 : modbus::Reals::f64};
    memset(region, data.ConsumeIntegral<std::uint8_t>(), region_size);
    std::vector<std::uint8_t> frame = data.ConsumeRemainingBytes<std::uint8_t>();
    if (frame.size() < modbus::header_size) return 0;
    const int frame_bytes = modbus::frame_size(frame.data());
    if (frame_bytes == 0) return 0;
    if (frame_bytes <= modbus::header_size || frame_bytes > modbus::largest_frame) finding("a frame's size");
    frame.resize(frame_bytes);
    const modbus::Request request = modbus::parse_request(frame.data(), frame_bytes, true);
    if (request.malformed || request.exception) return 0;
    if (request.count < 1 || request.first < 0 || request.first + request.count > 65536) finding("a request's range");

    modbus::RegisterAccess registers(encoding, nullptr, true);
    if (!registers.whole_values(request.first, request.count)) return 0;
    const bool read = request.function == modbus::read_holding || request.function == modbus::read_input;
    const bool write = request.function == modbus::write_single || request.function == modbus::write_multiple;
    if (read) check_read(registers, request);
    else if (write && registers.writable(request.first, request.count)) check_write(registers, request);
    // Discrete inputs are the region's conditions, not its registers.
    return 0;
}
