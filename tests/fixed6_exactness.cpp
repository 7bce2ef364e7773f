// The library's own "%f" against the C library's, byte for byte, over a
// given number of doubles: random bit patterns, every magnitude the own form
// takes, the exact ties (k + j/128 with j odd: the only doubles whose
// millionths end in exactly one half) and their neighbours, decimal
// near-ties, powers of ten, the edges of 2^53, 2^63 and 2^64 and of the own
// form's range, subnormals and zeros, and a sampled sweep of every single
// widened to double. Usage: fixed6_exactness SAMPLES
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "support/random.h"
#include "value_text.h"

namespace {

using tavoshm::test::Random;

double from_bits(std::uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

struct Tally {
    long compared = 0, declined = 0, differences = 0;
};

// Compares one value; a value that the own form declines must be one it
// never takes (2^64 or more, infinity, NaN): the C library writes those.
void check(double value, Tally& tally) {
    char own[32], reference[400];
    const char* end = tavoshm::fixed6(value, own);
    const int length = end ? static_cast<int>(end - own) : 0;
    if (length == 0) {
        ++tally.declined;
        if (isfinite(value) && fabs(value) < 0x1p64 && tally.differences++ < 10)
            printf("declined in range: %a\n", value);
        return;
    }
    ++tally.compared;
    snprintf(reference, sizeof reference, "%f", value);
    if (static_cast<int>(strlen(reference)) != length || memcmp(own, reference, length) != 0) {
        if (tally.differences++ < 10) printf("%a: own %.*s, C library %s\n", value, length, own, reference);
    }
}

void check_around(double value, int steps, Tally& tally) {
    double below = value, above = value;
    check(value, tally);
    check(-value, tally);
    for (int k = 0; k < steps; ++k) {
        below = nextafter(below, -INFINITY);
        above = nextafter(above, INFINITY);
        check(below, tally);
        check(above, tally);
        check(-below, tally);
        check(-above, tally);
    }
}

// A double of biased exponent `biased`, random mantissa and sign.
double random_with_exponent(Random& random, int biased) {
    const std::uint64_t bits = (random.next() & 0x800FFFFFFFFFFFFFull) | static_cast<std::uint64_t>(biased) << 52;
    return from_bits(bits);
}

void edges(Tally& tally) {
    const double points[] = {0.0, 0x1p-1074, 0x1p-1022, 0x1p-23, 0x1p-22, 0x1p-21, 0x1p-20, 0x1p-11, 0x1p-10,
                             0.5, 1.0, 0x1p52, 0x1p53, 0x1p63, 0x1p64, 0x1p65, 4.5e15, 9.2e18,
                             5e-7, 4.999999e-7, 5.000001e-7, 2.5e-7, 1.5e-6, 0.0000005, 0.0000015, 0.0000025,
                             0.0078125, 0.9999995, 0.99999949999, 9.9999995, 99999.9999995, 1e-6, 0.1, 0.2, 0.3};
    for (double point : points) check_around(point, 64, tally);
    for (int k = -30; k <= 25; ++k) check_around(pow(10.0, k), 16, tally);
    for (int e = -1074; e <= 64; ++e) check_around(ldexp(1.0, e), 2, tally);
    for (std::uint64_t m = 1; m < 4096; ++m) check(from_bits(m), tally);  // subnormals
    check(-0.0, tally);
    check(INFINITY, tally);
    check(-INFINITY, tally);
    check(NAN, tally);
}

// k + j/128 with j odd: millionths ending in exactly one half.
void ties(Random& random, long samples, Tally& tally) {
    for (long n = 0; n < samples; ++n) {
        const int bits = 1 + random.below(53);  // spread over magnitudes
        const std::uint64_t j = (random.next() >> (64 - bits)) | 1;
        const double tie = ldexp(static_cast<double>(j), -7);
        check(tie, tally);
        check(-tie, tally);
        check(nextafter(tie, 0.0), tally);
        check(nextafter(tie, INFINITY), tally);
    }
}

// Decimal texts with a seventh decimal of 5, read by strtod: the doubles
// that lie as near to a tie as a double lies.
void near_ties(Random& random, long samples, Tally& tally) {
    for (long n = 0; n < samples; ++n) {
        char text[64];
        const unsigned long long whole = random.next() >> (16 + random.below(48));  // below 2^48
        snprintf(text, sizeof text, "%llu.%06u5", whole, static_cast<unsigned>(random.next() % 1000000));
        check(strtod(text, nullptr), tally);
    }
}

// Readings with a few decimals, as sensors give them.
void sensor_like(Random& random, long samples, Tally& tally) {
    for (long n = 0; n < samples; ++n) {
        const int decimals = 1 + random.below(4);
        const double value = static_cast<double>(static_cast<std::int64_t>(random.next() % 2000000) - 1000000) /
                             pow(10.0, decimals);
        check(value, tally);
    }
}

// Every single float lies on the sweep's lattice of stride `stride` from a
// random start; each is widened to double.
void singles(Random& random, long samples, Tally& tally) {
    const std::uint64_t stride = samples > 0 ? (1ull << 32) / static_cast<std::uint64_t>(samples) + 1 : 1ull << 32;
    for (std::uint64_t pattern = random.next() % stride; pattern < (1ull << 32); pattern += stride) {
        const std::uint32_t bits = static_cast<std::uint32_t>(pattern);
        float single;
        memcpy(&single, &bits, sizeof single);
        check(static_cast<double>(single), tally);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? atol(argv[1]) : 10000000;
    Random random(0x5eed1e55c0ffee00ull);
    Tally tally;
    edges(tally);
    for (long n = 0; n < samples / 5; ++n) check(from_bits(random.next()), tally);
    ties(random, samples / 40, tally);
    near_ties(random, samples / 10, tally);
    sensor_like(random, samples / 10, tally);
    singles(random, samples * 3 / 10, tally);
    // Random values of every magnitude the own form takes make up the count.
    while (tally.compared < samples) check(random_with_exponent(random, 1023 - 22 + random.below(22 + 65)), tally);
    printf("%ld doubles compared, %ld left to the C library, %ld differences\n", tally.compared, tally.declined,
           tally.differences);
    return tally.differences == 0 ? 0 : 1;
}
