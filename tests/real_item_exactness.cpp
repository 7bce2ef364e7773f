// The library's own reading of plain decimal real items against strtod,
// over a given number of generated items: every double and every end
// position must be strtod's. Items mix white space, signs, digit runs of
// every length with leading and trailing zeros, fractions, exponents,
// trailing bytes after the number, sensor-like readings, items at the edges
// of the own reading's guards, and forms that strtod alone reads
// (hexadecimal, words, too many digits). Usage:
// real_item_exactness SAMPLES
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "support/random.h"
#include "items.h"

namespace {

using tavoshm::test::Random;

char* put_digits(Random& random, char* p, int n) {
    const bool zeros = random.chance(15);  // runs of zeros, leading or trailing
    for (int k = 0; k < n; ++k) *p++ = zeros && random.chance(70) ? '0' : static_cast<char>('0' + random.below(10));
    return p;
}

void generated_item(Random& random, char* item) {
    char* p = item;
    static const char* const spaces[] = {"", "", "", " ", "\t", "  ", "\n"};
    static const char* const tails[] = {"", "", "", ",7", "abc", "e", "e+", "E-", ".", "x", " 5", ".5", "-"};
    static const char* const signs[] = {"", "", "-", "+"};
    p = stpcpy(p, spaces[random.below(7)]);
    p = stpcpy(p, signs[random.below(4)]);
    p = put_digits(random, p, random.below(random.chance(80) ? 8 : 24));
    if (random.chance(70)) {
        *p++ = '.';
        p = put_digits(random, p, random.below(random.chance(80) ? 8 : 24));
    }
    if (random.chance(25)) {
        *p++ = random.chance(50) ? 'e' : 'E';
        p = stpcpy(p, signs[random.below(4)]);
        p = put_digits(random, p, random.below(4));
    }
    strcpy(p, tails[random.below(13)]);
}

// An item at the edges of the own reading's guards: nine digits in all or
// ten (one 32-bit group or two), eighteen or nineteen, integers about 2^53,
// with the mark anywhere among the digits, and scales about ±22.
void guard_item(Random& random, char* item) {
    char digits[32];
    if (random.chance(30)) {
        snprintf(digits, sizeof digits, "%llu", (1ull << 53) - 64 + static_cast<unsigned long long>(random.below(128)));
    } else {
        const int n = random.chance(50) ? 8 + random.below(4) : 17 + random.below(3);
        for (int k = 0; k < n; ++k) digits[k] = static_cast<char>('0' + random.below(10));
        digits[n] = '\0';
    }
    const int length = static_cast<int>(strlen(digits));
    const int mark = random.chance(20) ? length : random.below(length + 1);
    char* p = item;
    if (random.chance(50)) *p++ = '-';
    p = static_cast<char*>(memcpy(p, digits, mark)) + mark;
    if (mark < length) p += sprintf(p, ".%s", digits + mark);
    if (random.chance(40)) p += sprintf(p, "e%d", 20 - (length - mark) + random.below(5) - random.below(50));
    *p = '\0';
}

// A reading with a few decimals, as a client writes it.
void sensor_item(Random& random, char* item) {
    const double value = static_cast<double>(static_cast<std::int64_t>(random.next() % 20000000) - 10000000) / 1000;
    snprintf(item, 64, "%.*f", random.below(5), value);
}

struct Tally {
    long items = 0, own = 0, differences = 0;
};

void check(const char* item, Tally& tally) {
    ++tally.items;
    char* strtod_end;
    const double expected = strtod(item, &strtod_end);
    double own;
    const char* own_end;
    if (!tavoshm::read_plain_decimal(item, &own, &own_end)) return;
    ++tally.own;
    if (memcmp(&own, &expected, sizeof own) != 0 || own_end != strtod_end) {
        if (tally.differences++ < 10)
            printf("\"%s\": own %a ending at %d, strtod %a ending at %d\n", item, own, static_cast<int>(own_end - item),
                   expected, static_cast<int>(strtod_end - item));
    }
}

const char* const fixed_items[] = {
    "0", "-0", "+0", "-0.0", "0e400", "-0e-400", ".5", "5.", "-.5", ".", "-", "+", "", " ", "e5", ".e5",
    "1e", "1e+", "1e-", "1e22", "1e23", "1e-22", "1e-23", "9007199254740992", "9007199254740993",
    "9007199254740991.5", "123456789012345678901234", "0.1234567", "1.7976931348623157e308", "4.9e-324",
    "0x10", "0X1p3", "-0x", "inf", "-Infinity", "nan", "nan(0x7)", "1,5", "  \t\n+12.5e+01xyz", "00000000000000000000001",
    "0.00000000000000000000000000001", "1.000000000000000000000000000000", "18446744073709551615", "1e-0", "1E+000022",
    "00x10", "0.x1", "-0X", "123456789", "1234567890", "12345.6789", "12345.67891", "123456789012345678",
    "1234567890123456789", "9007199254740993e-1", "1e2147483648", "1e-99999999999", "0.000000000000000000001e22",
};

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? atol(argv[1]) : 10000000;
    Random random(0x0dd5a1ad5eed0001ull);
    Tally tally;
    for (const char* item : fixed_items) check(item, tally);
    char item[256];
    for (long n = 0; n < samples; ++n) {
        if (random.chance(30)) sensor_item(random, item);
        else if (random.chance(30)) guard_item(random, item);
        else generated_item(random, item);
        check(item, tally);
    }
    printf("%ld items, %ld read by the own path, %ld differences from strtod\n", tally.items, tally.own,
           tally.differences);
    return tally.differences == 0 && tally.own > tally.items / 2 ? 0 : 1;
}
