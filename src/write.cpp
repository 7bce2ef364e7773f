// The two writers: the integer and real banks, and the system block. Each
// item is stored into the mapped region as soon as it is read.
#include <string.h>

#include <cstdint>

#include "items.h"
#include "mapping.h"
#include "region_map.h"
#include "tavoshm.h"

namespace tavoshm {
namespace {

// Where the system block's fields lie, as the map declares them: two texts,
// then the i32, then the u16 fields.
constexpr int texts_at = map::system_texts.offset;
constexpr int text_width = map::system_texts.width;
constexpr int int_at = map::system_int.offset;
constexpr int u16s_at = map::system_u16.offset;
constexpr int u16_count = map::system_u16.count;

template <typename T>
void store(unsigned char* at, T value) {
    memcpy(at, &value, sizeof value);  // fields are unaligned and shared
}

// Stores one integer item into an i32 field, or its low 16 bits into a u16
// field. An item without a number leaves the field as it was.
template <typename T>
const char* write_int(unsigned char* at, const char* item) {
    int value;
    bool found;
    const char* end = read_int_item(item, &value, &found);
    if (found) store(at, static_cast<T>(value));
    return end;
}

const char* write_real(unsigned char* at, const char* item, RealReading reading) {
    double value;
    bool found;
    const char* end = read_real_item(item, &value, &found, reading);
    if (found) store(at, value);
    return end;
}

// Copies n bytes, n below 16: from 4 on in two stores of the largest power
// of two not above n, which overlap where n is no power of two, below 4 a
// byte at a time. Fewer steps than a copy of any length, and never a byte
// outside the n.
[[gnu::always_inline]] inline void copy_below_16(unsigned char* to, const char* from, long n) {
    if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Up to 31 bytes go in whole with one NUL, leaving the rest of the field as
// it was; a longer item keeps its last 31 bytes. Inline: a call would cost a
// good part of a short text's store. The short texts, the most, are told
// apart first.
[[gnu::always_inline]] inline void write_text(unsigned char* at, const char* item, const char* end) {
    static_assert(text_width == 32);
    long length = end - item;
    if (length < 16) {
        copy_below_16(at, item, length);
    } else {
        if (length >= text_width) {
            item += length - (text_width - 1);
            length = text_width - 1;
        }
        memcpy(at, item, 16);  // two stores of 16 that overlap
        memcpy(at + length - 16, item + length - 16, 16);
    }
    at[length] = '\0';
}

#ifdef TAVOSHM_BLOCK_SCAN
// The writers of the system block return the call's result, 0, so that
// those they hand the rarer forms to are tail calls: the usual call makes
// none, and saves next to no registers.
[[gnu::noinline]] int write_i32(unsigned char* at, const char* item) {
    write_int<std::int32_t>(at, item);
    return 0;
}

// The value of eight digits, each byte a digit's value XOR '0' (so 0 to 9
// for a digit), the first at the lowest address; -1 where any byte is no
// digit. A few 64-bit steps in place of eight.
inline int eight_digits(std::uint64_t digits) {
    // A byte of 10 or more shows in its top bit once 0x76 is added; one of
    // 0x8A or more, whose add carries into the next, shows its own.
    if (((digits + 0x7676767676767676) | digits) & 0x8080808080808080) return -1;
    std::uint64_t value = digits * 10 + (digits >> 8);  // pairs of digits in the even bytes
    value = ((value & 0x00FF00FF00FF00FF) * (1 + (100 << 16))) >> 16;  // fours in the even 16-bit lanes
    value = ((value & 0x0000FFFF0000FFFF) * (1 + (10000ull << 32))) >> 32;
    return static_cast<int>(value);
}

// The i32 of the system block, whose item is the text's last: a run of one
// to eight digits, the usual, is read in one step from the eight bytes that
// end where it ends, those before it taken as zeros; those bytes lie in the
// text when the item ends eight or more bytes into it (no byte outside the
// text is read: a memory checker of the caller's sees none). An empty item
// keeps the comma before it among them, so it fails as no digit. Any other
// item is read as every integer item is.
inline int write_last_int(unsigned char* at, const char* text, const char* item, ItemEnds& ends) {
    const char* end = ends.next(item);
    const unsigned long digits = end - item;
    if (digits <= 8 && end - text >= 8) {
        std::uint64_t bytes;
        memcpy(&bytes, end - 8, 8);
        const unsigned before = (0u - 8 * static_cast<unsigned>(digits)) & 63;  // bits, below 64
        const int value = eight_digits((bytes ^ 0x3030303030303030) >> before << before);
        if (value >= 0) {
            store(at, static_cast<std::int32_t>(value));
            return 0;
        }
    }
    return write_i32(at, item);
}
#else
// Without the block scan (32-bit ARM, and under a sanitizer), finding the
// item's end first costs more than the digits' loop, which finds it on the
// way.
inline int write_last_int(unsigned char* at, const char*, const char* item, ItemEnds&) {
    write_int<std::int32_t>(at, item);
    return 0;
}
#endif

void write_integers(unsigned char* at, int fields, const char* item) {
    for (int k = 0; k < fields; ++k, at += 4) {
        const char* end = write_int<std::int32_t>(at, item);
        if (*end == '\0') return;
        item = end + 1;
    }
}

void write_reals(unsigned char* at, int fields, const char* item) {
    const RealReading reading = real_reading();
    for (int k = 0; k < fields; ++k, at += 8) {
        const char* end = write_real(at, item, reading);
        if (*end == '\0') return;
        item = end + 1;
    }
}

void write_bank(unsigned char* mapped, int addr, int count, const char* input) {
    const BankReach reach = bank_reach(addr, count);
    if (reach.width == 8) write_reals(mapped + reach.first, reach.count, input);
    else write_integers(mapped + reach.first, reach.count, input);
}

[[gnu::always_inline]] inline int write_system_texts(unsigned char* mapped, const char* input) {
    ItemEnds ends(input);
    const char* end = ends.next(input);
    write_text(mapped + texts_at, input, end);
    if (*end == '\0') return 0;
    const char* item = end + 1;
    end = ends.next(item);
    write_text(mapped + texts_at + text_width, item, end);
    if (*end == '\0') return 0;
    return write_last_int(mapped + int_at, input, end + 1, ends);
}

// The u16 fields' write: 0, or 1 for a call that gives no text.
[[gnu::noinline]] int write_system_u16(unsigned char* mapped, const char* input) {
    if (!input) return 1;
    const char* item = input;
    for (int k = 0; k < u16_count; ++k) {
        const char* end = write_int<std::uint16_t>(mapped + u16s_at + 2 * k, item);
        if (*end == '\0') break;
        item = end + 1;
    }
    return 0;
}

// A call of shm_sys_write on the mapped region: 0, or 1 for a call that
// names no group or gives no text. The u16 writer tests the text itself, so
// that the texts' write, the usual call, returns on a path of its own.
[[gnu::always_inline]] inline int write_system(unsigned char* mapped, int addr, int count, const char* input) {
    if (addr == system_text_group.offset && count == system_text_group.count && input)
        return write_system_texts(mapped, input);
    if (addr == system_u16_group.offset && count == system_u16_group.count) return write_system_u16(mapped, input);
    return 1;
}

// The call before the region is mapped: 2 while it can't be, else the call
// made again on the mapped region. A function of its own, so that the usual
// call, on a mapped region, makes no call and saves next to no registers.
[[gnu::noinline]] int sys_write_attaching(int addr, int count, const char* input) {
    if (!attach_mapping()) return 2;
    return shm_sys_write(addr, count, input);
}

}  // namespace
}  // namespace tavoshm

using namespace tavoshm;

extern "C" {

int shm_write(int addr, int count, const char* input) {
    unsigned char* mapped = mapping();
    if (!mapped) return 2;
    if (!input || !in_banks(addr)) return 1;
    if (count > 0) write_bank(mapped, addr, count, input);
    return 0;
}

int shm_sys_write(int addr, int count, const char* input) {
    unsigned char* mapped = attached();
    if (!mapped) return sys_write_attaching(addr, count, input);
    return write_system(mapped, addr, count, input);
}

}  // extern "C"
