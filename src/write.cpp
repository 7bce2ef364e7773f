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

// Copies n bytes, n below 32: from 4 on in two stores of the largest power
// of two not above n, which overlap where n is no power of two, below 4 a
// byte at a time. Fewer steps than a copy of any length, and never a byte
// outside the n.
[[gnu::always_inline]] inline void copy_short(unsigned char* to, const char* from, int n) {
    static_assert(text_width <= 32);
    if (n >= 16) {
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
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
// good part of a short text's store.
[[gnu::always_inline]] inline const char* write_text(unsigned char* at, const char* item) {
    int length;
    const char* end = read_text_item(item, &length);
    if (length >= text_width) {
        item += length - (text_width - 1);
        length = text_width - 1;
    }
    copy_short(at, item, length);
    at[length] = '\0';
    return end;
}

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

void write_system_texts(unsigned char* mapped, const char* input) {
    const char* end = write_text(mapped + texts_at, input);
    if (*end == '\0') return;
    end = write_text(mapped + texts_at + text_width, end + 1);
    if (*end == '\0') return;
    write_int<std::int32_t>(mapped + int_at, end + 1);
}

void write_system_u16(unsigned char* mapped, const char* input) {
    const char* item = input;
    for (int k = 0; k < u16_count; ++k) {
        const char* end = write_int<std::uint16_t>(mapped + u16s_at + 2 * k, item);
        if (*end == '\0') return;
        item = end + 1;
    }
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
    unsigned char* mapped = mapping();
    if (!mapped) return 2;
    if (!input) return 1;
    if (addr == system_text_group.offset && count == system_text_group.count) write_system_texts(mapped, input);
    else if (addr == system_u16_group.offset && count == system_u16_group.count) write_system_u16(mapped, input);
    else return 1;
    return 0;
}

}  // extern "C"
