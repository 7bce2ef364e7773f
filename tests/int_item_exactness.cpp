// The library's own reading of integer items against sscanf's "%d", over a
// given number of generated items: whether the item holds a number, its
// value, saturated to the int range where strtoll's lies beyond it, and
// where the item ends. Items mix white space, signs, digit runs of every
// length (with leading zeros, and around nine and ten digits, where the
// reading stops counting digits unchecked), the edges of the int range and
// of 32 bits, and trailing bytes. Usage: int_item_exactness SAMPLES
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

#include "items.h"
#include "support/random.h"

namespace {

using tavoshm::test::Random;

const char* const spaces[] = {"", "", "", " ", "\t", "\n ", "  \r"};
const char* const signs[] = {"", "", "-", "+", "--", "+-"};
const char* const tails[] = {"", "", "", ",", ",7", "abc", " 7", ".5", "e3", "x", "-"};
// Digit runs that end the int range or 32 bits, and their neighbours.
const char* const edges[] = {"2147483647", "2147483648", "2147483649", "4294967295", "4294967296",
                             "999999999",  "1000000000", "9999999999", "0000000002147483648", "0",
                             "00000000000000000000012",    "18446744073709551616", "99999999999999999999999"};

char* put_digits(Random& random, char* p) {
    if (random.chance(10)) return stpcpy(p, edges[random.below(sizeof edges / sizeof *edges)]);
    const int length = random.chance(60) ? random.below(12) : random.below(26);
    const bool zeros = random.chance(10);  // leading zeros
    for (int k = 0; k < length; ++k) *p++ = zeros && k < length / 2 ? '0' : static_cast<char>('0' + random.below(10));
    return p;
}

void generated_item(Random& random, char* item) {
    char* p = stpcpy(item, spaces[random.below(sizeof spaces / sizeof *spaces)]);
    p = stpcpy(p, signs[random.below(sizeof signs / sizeof *signs)]);
    p = put_digits(random, p);
    strcpy(p, tails[random.below(sizeof tails / sizeof *tails)]);
}

struct Tally {
    long items = 0, numbers = 0, saturated = 0, differences = 0;
};

void check(const char* item, Tally& tally) {
    ++tally.items;
    int scanned = 0;
    const bool expected_found = sscanf(item, "%d", &scanned) == 1;
    errno = 0;
    long long expected = strtoll(item, nullptr, 10);
    if (expected < INT_MIN || expected > INT_MAX || errno == ERANGE) {
        expected = expected < 0 ? INT_MIN : INT_MAX;
        ++tally.saturated;
    } else if (expected_found && scanned != expected) {
        printf("\"%s\": sscanf %d and strtoll %lld differ\n", item, scanned, expected);
        ++tally.differences;
    }
    int own = 12345;
    bool found = false;
    const char* end = tavoshm::read_int_item(item, &own, &found);
    tally.numbers += found;
    if (found != expected_found || (found && own != expected) || end != strchrnul(item, ',')) {
        if (tally.differences++ < 10)
            printf("\"%s\": own %d%s ending at %d, sscanf %lld%s\n", item, own, found ? "" : " (none)",
                   static_cast<int>(end - item), expected, expected_found ? "" : " (none)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long samples = argc > 1 ? atol(argv[1]) : 10000000;
    Random random(0x1a7e6e5d17e35eedull);
    Tally tally;
    char item[128];
    for (long n = 0; n < samples; ++n) {
        generated_item(random, item);
        check(item, tally);
    }
    printf("%ld items, %ld with a number, %ld of them saturated, %ld differences from sscanf\n", tally.items,
           tally.numbers, tally.saturated, tally.differences);
    return tally.differences == 0 ? 0 : 1;
}
