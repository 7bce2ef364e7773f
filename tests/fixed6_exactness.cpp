// A route of the library's own "%f" against the C library's, byte for byte,
// over a given number of doubles: random bit patterns, every magnitude the
// route takes, the exact ties (k + j/128 with j odd: the only doubles whose
// millionths end in exactly one half) and their neighbours, decimal
// near-ties, powers of ten, the edges of 2^32, 2^53, 2^63 and 2^64 and of
// each route's range, subnormals and zeros, and a sampled sweep of every
// single widened to double. Usage: fixed6_exactness SAMPLES [exact|doubles]
//   exact    the route in integer arithmetic, for magnitudes below 2^64
//   doubles  the route in double arithmetic, for magnitudes below 2^32 - 1,
//            which leaves what lies too near a half millionth to the other
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "support/random.h"
#include "fixed6.h"

namespace {

using tavoshm::test::Random;

double from_bits(std::uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether |value| · 10^6 lies within 2^-32 of a half, with room for the
// 2^-34 that the product's rounding may err: the digits from the seventh
// decimal on, from the C library's exact expansion, against one half.
bool near_half_millionth(double value) {
    char text[400];
    snprintf(text, sizeof text, "%.40f", fabs(value));
    const char* point = strchr(text, '.');
    char rest[64] = "0.";
    strcat(rest, point + 7);
    return fabs(strtod(rest, nullptr) - 0.5) <= 0x1p-32 + 0x1p-33;
}

bool never(double) { return false; }

// A route: its function, the magnitudes it takes (below 2^bits, and below
// `limit`), and which of its refusals inside them are right.
struct Route {
    const char* name;
    char* (*form)(double, char*);
    int bits;
    double limit;
    bool (*may_decline)(double);
};

constexpr Route routes[] = {
    {"exact", tavoshm::fixed6_exact, 64, 0x1p64, never},
    {"doubles", tavoshm::fixed6_by_doubles, 32, 4294967295.0, near_half_millionth},
};

struct Check {
    const Route& route;
    long compared = 0, declined = 0, handed_on = 0, differences = 0;

    // Compares one value. Outside the route's range it must decline; inside
    // it only where the route may.
    void operator()(double value) {
        char own[32], reference[400];
        const char* end = route.form(value, own);
        if (!end) {
            ++declined;
            if (isfinite(value) && fabs(value) < route.limit) {
                if (route.may_decline(value)) ++handed_on;
                else if (differences++ < 10) printf("declined in range: %a\n", value);
            }
            return;
        }
        ++compared;
        const int length = static_cast<int>(end - own);
        snprintf(reference, sizeof reference, "%f", value);
        if (static_cast<int>(strlen(reference)) != length || memcmp(own, reference, length) != 0) {
            if (differences++ < 10) printf("%a: own %.*s, C library %s\n", value, length, own, reference);
        } else if (!(fabs(value) < route.limit) && differences++ < 10) {
            printf("%a: taken outside the route's range\n", value);
        }
    }
};

void check_around(double value, int steps, Check& check) {
    double below = value, above = value;
    check(value);
    check(-value);
    for (int k = 0; k < steps; ++k) {
        below = nextafter(below, -INFINITY);
        above = nextafter(above, INFINITY);
        check(below);
        check(above);
        check(-below);
        check(-above);
    }
}

// A double of biased exponent `biased`, random mantissa and sign.
double random_with_exponent(Random& random, int biased) {
    const std::uint64_t bits = (random.next() & 0x800FFFFFFFFFFFFFull) | static_cast<std::uint64_t>(biased) << 52;
    return from_bits(bits);
}

void edges(Check& check) {
    const double points[] = {0.0, 0x1p-1074, 0x1p-1022, 0x1p-23, 0x1p-22, 0x1p-21, 0x1p-20, 0x1p-11, 0x1p-10,
                             0.5, 1.0, 0x1p31, 0x1p32, 4294967295.0, 4294967294.9999995, 4294967294.5000005,
                             0x1p52, 0x1p53, 0x1p63, 0x1p64, 0x1p65, 4.5e15, 9.2e18,
                             5e-7, 4.999999e-7, 5.000001e-7, 2.5e-7, 1.5e-6, 0.0000005, 0.0000015, 0.0000025,
                             0.0078125, 0.9999995, 0.99999949999, 9.9999995, 99999.9999995, 1e-6, 0.1, 0.2, 0.3};
    for (double point : points) check_around(point, 64, check);
    for (int k = -30; k <= 25; ++k) check_around(pow(10.0, k), 16, check);
    for (int e = -1074; e <= 64; ++e) check_around(ldexp(1.0, e), 2, check);
    for (std::uint64_t m = 1; m < 4096; ++m) check(from_bits(m));  // subnormals
    check(-0.0);
    check(INFINITY);
    check(-INFINITY);
    check(NAN);
}

// k + j/128 with j odd: millionths ending in exactly one half, at every
// magnitude the route takes.
void ties(Random& random, long samples, Check& check) {
    const int top = check.route.bits + 7 < 53 ? check.route.bits + 7 : 53;
    for (long n = 0; n < samples; ++n) {
        const int bits = 1 + random.below(top);
        const std::uint64_t j = (random.next() >> (64 - bits)) | 1;
        const double tie = ldexp(static_cast<double>(j), -7);
        check(tie);
        check(-tie);
        check(nextafter(tie, 0.0));
        check(nextafter(tie, INFINITY));
    }
}

// Decimal texts with a seventh decimal of 5, read by strtod: the doubles
// that lie as near to a tie as a double lies. Above 2^48 no double lies
// near one.
void near_ties(Random& random, long samples, Check& check) {
    const int top = check.route.bits < 48 ? check.route.bits : 48;
    for (long n = 0; n < samples; ++n) {
        char text[64];
        const int shift = 64 - top + random.below(top);
        const unsigned long long whole = random.next() >> shift;
        snprintf(text, sizeof text, "%llu.%06u5", whole, static_cast<unsigned>(random.next() % 1000000));
        check(strtod(text, nullptr));
    }
}

// Readings with a few decimals, as sensors give them.
void sensor_like(Random& random, long samples, Check& check) {
    for (long n = 0; n < samples; ++n) {
        const int decimals = 1 + random.below(4);
        const double value = static_cast<double>(static_cast<std::int64_t>(random.next() % 2000000) - 1000000) /
                             pow(10.0, decimals);
        check(value);
    }
}

// Every single float lies on the sweep's lattice of stride `stride` from a
// random start; each is widened to double.
void singles(Random& random, long samples, Check& check) {
    const std::uint64_t stride = samples > 0 ? (1ull << 32) / static_cast<std::uint64_t>(samples) + 1 : 1ull << 32;
    for (std::uint64_t pattern = random.next() % stride; pattern < (1ull << 32); pattern += stride) {
        const std::uint32_t bits = static_cast<std::uint32_t>(pattern);
        float single;
        memcpy(&single, &bits, sizeof single);
        check(static_cast<double>(single));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? atol(argv[1]) : 10000000;
    const char* name = argc > 2 ? argv[2] : "exact";
    const Route* route = nullptr;
    for (const Route& candidate : routes)
        if (strcmp(candidate.name, name) == 0) route = &candidate;
    if (!route) {
        fprintf(stderr, "no route %s\n", name);
        return 2;
    }
    Random random(0x5eed1e55c0ffee00ull);
    Check check{*route};
    edges(check);
    for (long n = 0; n < samples / 5; ++n) check(from_bits(random.next()));
    ties(random, samples / 40, check);
    near_ties(random, samples / 10, check);
    sensor_like(random, samples / 10, check);
    singles(random, samples * 3 / 10, check);
    // Random values of every magnitude the route takes make up the count.
    while (check.compared < samples) check(random_with_exponent(random, 1023 - 22 + random.below(22 + route->bits + 1)));
    printf("%s route: %ld doubles compared, %ld declined (%ld of them in range, too near a half millionth), "
           "%ld differences\n",
           route->name, check.compared, check.declined, check.handed_on, check.differences);
    return check.differences == 0 ? 0 : 1;
}
