// The library's own integer value texts against sprintf's "%d," and
// "%llu,", for every field kind, over a given number of random values of
// every digit count, the edges of each kind, each group of three digits as
// the leading group and as a later one, and 64-bit numbers at the edges of
// their split into nine-digit pieces. No text may store past its kind's
// longest. Usage: integer_text_exactness SAMPLES
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <cstdint>

#include "support/random.h"
#include "value_text.h"

namespace {

using tavoshm::Kind;

using tavoshm::test::Random;

long differences = 0;

void compare(Kind kind, std::uint64_t bits, const char* expected) {
    unsigned char bytes[8];
    memcpy(bytes, &bits, sizeof bytes);  // little-endian like the region
    char own[tavoshm::value_text_size];
    memset(own, '#', 32);  // past the longest integer text
    tavoshm::RealForm reals = tavoshm::RealForm::not_looked_up;
    const int length =
        static_cast<int>(tavoshm::form_field(kind, tavoshm::width_of(kind), bytes, own, reals) - own);
    if (length != static_cast<int>(strlen(expected)) || memcmp(own, expected, length) != 0) {
        if (differences++ < 10) printf("%s %llu: own %.*s, sprintf %s\n", tavoshm::name_of(kind),
                                       static_cast<unsigned long long>(bits), length, own, expected);
    }
    if (own[tavoshm::value_text_bytes(kind)] != '#' && differences++ < 10)
        printf("%s %llu: stored past its longest text\n", tavoshm::name_of(kind), static_cast<unsigned long long>(bits));
}

// One pattern in every integer kind, each read as that kind reads it.
void check(std::uint64_t bits) {
    char expected[32];
    snprintf(expected, sizeof expected, "%d,", static_cast<std::int8_t>(bits));
    compare(Kind::i8, bits, expected);
    snprintf(expected, sizeof expected, "%d,", static_cast<std::uint8_t>(bits));
    compare(Kind::u8, bits, expected);
    snprintf(expected, sizeof expected, "%d,", static_cast<std::int16_t>(bits));
    compare(Kind::i16, bits, expected);
    snprintf(expected, sizeof expected, "%d,", static_cast<std::uint16_t>(bits));
    compare(Kind::u16, bits, expected);
    snprintf(expected, sizeof expected, "%d,", static_cast<std::int32_t>(bits));
    compare(Kind::i32, bits, expected);
    snprintf(expected, sizeof expected, "%llu,", static_cast<unsigned long long>(bits));
    compare(Kind::u64, bits, expected);
}

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? atol(argv[1]) : 1000000;
    // Powers of ten and of two and their neighbours: every digit count and
    // every 32-bit and 9-digit split.
    for (std::uint64_t power = 1; power != 0 && power <= UINT64_MAX / 10; power *= 10)
        for (std::uint64_t near : {power - 1, power, power + 1, power * 10 - 1}) check(near);
    for (int shift = 0; shift < 64; ++shift)
        for (std::uint64_t delta : {0ull, 1ull, ~0ull}) check((1ull << shift) + delta);
    for (std::uint64_t edge : {0ull, ~0ull, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000000ull,
                               4294967296000000000ull, 4294967295999999999ull, 999999999999999999ull})
        check(edge);
    // Each group of three digits as the leading group and as a later one.
    for (std::uint64_t n = 0; n < 2000; ++n)
        for (std::uint64_t high : {0ull, 999000ull, 999999000ull}) check(high + n);
    Random random(0x1e7e6e5d4c3b2a19ull);
    // q · 10^9 + r with r at the edges of a piece, for quotients of every
    // magnitude: the multiply-high that stands for the division is off, if
    // at all, by one at these.
    for (int n = 0; n < 100000; ++n) {
        const std::uint64_t q = random.next() >> (30 + random.below(34));  // below 2^34
        if (q > UINT64_MAX / 1000000000 - 1) continue;
        for (std::uint64_t r : {0ull, 1ull, 999999999ull}) check(q * 1000000000 + r);
    }
    for (long n = 0; n < samples; ++n) {
        const std::uint64_t bits = random.next();
        check(bits >> (n % 64));  // every magnitude
    }
    printf("%ld patterns in six integer kinds, %ld differences\n", samples, differences);
    return differences == 0 ? 0 : 1;
}
