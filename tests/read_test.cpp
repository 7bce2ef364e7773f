// The read path against bytes that the stand-in publisher places itself.
#include <float.h>
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/numeric_conditions.h"
#include "support/publisher.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

std::string read(int addr, int count) { return shm_read(addr, count); }

std::vector<std::string> split(const std::string& answer) {
    std::vector<std::string> items(1);
    for (char c : answer) {
        if (c == ',') items.emplace_back();
        else items.back() += c;
    }
    return items;
}

std::string printf_f(double value) {
    char text[400];
    snprintf(text, sizeof text, "%f", value);
    return text;
}

using ReadTest = RegionTest;

// A value of some kind placed at an offset, as the publisher would store it.
struct Mark {
    int offset;
    char kind;  // b i8, B u8, h i16, H u16, i i32, Q u64, f f32, d f64, s text
    double value;
    const char* text = "";
};

void place(Publisher& region, const Mark& mark) {
    switch (mark.kind) {
    case 'b': region.put(mark.offset, static_cast<std::int8_t>(mark.value)); break;
    case 'B': region.put(mark.offset, static_cast<std::uint8_t>(mark.value)); break;
    case 'h': region.put(mark.offset, static_cast<std::int16_t>(mark.value)); break;
    case 'H': region.put(mark.offset, static_cast<std::uint16_t>(mark.value)); break;
    case 'i': region.put(mark.offset, static_cast<std::int32_t>(mark.value)); break;
    case 'Q': region.put(mark.offset, static_cast<std::uint64_t>(mark.value)); break;
    case 'f': region.put(mark.offset, static_cast<float>(mark.value)); break;
    case 'd': region.put(mark.offset, mark.value); break;
    case 's': region.put_text(mark.offset, mark.text); break;
    }
}

struct Walk {
    int addr;
    int count;
    std::vector<Mark> marks;
    std::string answer;
};

// Walks over runs, records, reserved spans and the border of the two areas.
TEST_F(ReadTest, WalksFieldsInOffsetOrderAcrossReservedSpans) {
    const Walk walks[] = {
        {0, 8, {{0, 'b', -1}, {1, 'b', 2}, {2, 'b', -3}, {3, 'b', 4}, {4, 'H', 5}, {6, 'H', 6}, {8, 'i', -7}, {12, 'H', 8}},
         "-1,2,-3,4,5,6,-7,8"},
        {12, 2, {{12, 'H', 7}, {232, 'Q', 9}}, "7,9"},
        {248, 2, {{248, 'Q', 1}, {256, 'i', -2}}, "1,-2"},
        {1336, 2, {{1336, 'h', -2}, {1344, 'H', 3}}, "-2,3"},
        {1784, 2, {{1784, 'h', -4}, {1792, 'B', 200}}, "-4,200"},
        {1793, 2, {{1793, 'b', -5}, {1808, 'f', 0.5}}, "-5,0.500000"},
        {1868, 2, {{1868, 'f', -0.25}, {1872, 'd', 3}}, "-0.250000,3.000000"},
        {1928, 2, {{1928, 'd', 2.5}, {2048, 's', 0, "hi"}}, "2.500000,hi"},
        {2048, 3, {{2048, 's', 0, "alpha"}, {2080, 's', 0, "beta"}, {2112, 'i', 42}}, "alpha,beta,42"},
        {2048, 1, {}, ""},     // an empty text: its value text is the comma alone
        {11264, 1, {}, ""},
        {2048, 2, {}, ","},
        {2138, 2, {{2138, 'H', 65535}, {6144, 'i', -1}}, "65535,-1"},
        {6144, 3, {{6144, 'i', 10}, {6148, 'i', -3}, {6152, 'i', 0}}, "10,-3,0"},
        {7164, 3, {{7164, 'i', 5}, {7168, 'd', 1.5}, {7176, 'd', -2.25}}, "5,1.500000,-2.250000"},
        {9208, 2, {{9208, 'd', 1}, {10240, 'H', 2}}, "1.000000,2"},
        {10244, 2, {{10244, 'H', 3}, {10246, 'B', 4}}, "3,4"},
        {10263, 2, {{10263, 'B', 200}, {11264, 's', 0, "x"}}, "200,x"},
        {11264, 3, {{11264, 's', 0, "t1"}, {11300, 's', 0, "t2"}, {11336, 'i', 3}}, "t1,t2,3"},
        {11499, 2, {{11499, 'B', 7}, {12288, 'd', 0.25}}, "7,0.250000"},
        {12944, 2, {{12944, 'i', -9}, {14312, 'd', 3}}, "-9,3.000000"},
        {14328, 2, {{14328, 'd', 4}, {18432, 'Q', 5}}, "4.000000,5"},
        {18448, 2, {{18448, 'Q', 6}, {18456, 'H', 7}}, "6,7"},
        {18500, 2, {{18500, 'Q', 8}, {18508, 'H', 9}}, "8,9"},
        {18832, 5, {{18832, 'Q', 1}, {18840, 'Q', 2}}, "1,2"},
        {18840, 10, {{18840, 'Q', 2}}, "2"},
        {18840, INT_MAX, {{18840, 'Q', 3}}, "3"},
    };
    for (const Walk& walk : walks) {
        region().fill(0);
        for (const Mark& mark : walk.marks) place(region(), mark);
        EXPECT_EQ(read(walk.addr, walk.count), walk.answer) << "read(" << walk.addr << ", " << walk.count << ")";
    }
}

TEST_F(ReadTest, CountsOfFieldsInRecordsAreasAndTheWholeRegion) {
    region().put<std::int16_t>(1336, -2);      // last field of the first 64-byte record
    region().put<std::uint16_t>(2138, 11);     // last field of the low area
    region().put<std::int32_t>(6144, 12);      // first field of the upper area
    region().put<std::uint64_t>(18500, 13);    // last field of the first 52-byte record
    struct { int addr, count; std::size_t values; const char* last; } walks[] = {
        {1280, 22, 22, "-2"}, {1280, 23, 23, "0"},
        {0, 643, 643, "11"}, {0, 644, 644, "12"},
        {18456, 8, 8, "13"}, {18456, 9, 9, "0"},
        {6144, 798, 798, "0"}, {6144, 5000, 798, "0"},
        {0, 1441, 1441, "0"}, {0, INT_MAX, 1441, "0"},
    };
    for (const auto& walk : walks) {
        const auto values = split(read(walk.addr, walk.count));
        EXPECT_EQ(values.size(), walk.values) << "read(" << walk.addr << ", " << walk.count << ")";
        EXPECT_EQ(values.back(), walk.last) << "read(" << walk.addr << ", " << walk.count << ")";
    }
}

// Only the first byte of a field names it: every other offset, inside a
// field, in a reserved span or outside the region, reads as the empty text.
TEST_F(ReadTest, OnlyFieldStartsNameFields) {
    region().fill('A');  // no empty text fields
    int starts = 0, upper_starts = 0;
    for (int offset = 0; offset < region_bytes; ++offset) {
        if (read(offset, 1).empty()) continue;
        ++starts;
        if (offset >= 0x1800) ++upper_starts;
    }
    EXPECT_EQ(starts, 1441);
    EXPECT_EQ(upper_starts, 798);
    for (int offset : {9, 13, 14, 0xE9, 0x53A, 0x702, 0x790, 0x801, 0x85C, 0x17FF, 0x1801, 0x1C04, 0x2400,
                       0x2C01, 0x3294, 0x3800, 0x481D, 0x49A0, 18848 + 8, -1, -4, INT_MIN, INT_MAX})
        EXPECT_EQ(read(offset, 5), "") << offset;
}

// Every byte pattern of all ones, read by each kind's signedness.
TEST_F(ReadTest, SignednessByKind) {
    struct { int offset, width; const char* text; } fields[] = {
        {0, 1, "-1"}, {3, 1, "-1"}, {1793, 1, "-1"},                     // i8
        {1792, 1, "255"}, {268, 1, "255"}, {767, 1, "255"}, {11499, 1, "255"},  // u8
        {1320, 2, "-1"}, {1784, 2, "-1"},                                // i16
        {4, 2, "65535"}, {12, 2, "65535"}, {1280, 2, "65535"}, {1298, 2, "65535"},
        {2116, 2, "65535"}, {18820, 2, "65535"},                          // u16
        {8, 4, "-1"}, {256, 4, "-1"}, {2112, 4, "-1"}, {6144, 4, "-1"}, {12944, 4, "-1"},  // i32
        {232, 8, "18446744073709551615"}, {248, 8, "18446744073709551615"},
        {18460, 8, "18446744073709551615"}, {18840, 8, "18446744073709551615"},  // u64
    };
    for (const auto& field : fields) {
        region().fill(0);
        std::memset(region().bytes() + field.offset, 0xFF, field.width);
        EXPECT_EQ(read(field.offset, 1), field.text) << field.offset;
    }
}

TEST_F(ReadTest, IntegerAndRealTextForms) {
    struct { Mark mark; std::string text; } forms[] = {
        {{6144, 'i', INT_MIN}, "-2147483648"},
        {{6144, 'i', INT_MAX}, "2147483647"},
        {{1320, 'h', -32768}, "-32768"},
        {{0, 'b', -128}, "-128"},
        {{232, 'Q', 1e19}, "10000000000000000000"},
        {{7168, 'd', 1.5}, "1.500000"},
        {{7168, 'd', -0.0}, "-0.000000"},
        {{7168, 'd', 0.1234567}, "0.123457"},
        {{7168, 'd', 2.5e-7}, printf_f(2.5e-7)},
        {{7168, 'd', 1e300}, printf_f(1e300)},
        {{7168, 'd', HUGE_VAL}, "inf"},
        {{7168, 'd', -HUGE_VAL}, "-inf"},
        {{7168, 'd', NAN}, "nan"},
        {{7168, 'd', -NAN}, "-nan"},
        {{1808, 'f', 0.1}, "0.100000"},        // the single nearest 0.1, widened
        {{1808, 'f', FLT_MAX}, "340282346638528859811704183484516925440.000000"},
        {{1808, 'f', 1e-7}, "0.000000"},
        {{1808, 'f', -HUGE_VAL}, "-inf"},
        {{1808, 'f', -NAN}, "-nan"},
    };
    for (const auto& form : forms) {
        region().fill(0);
        place(region(), form.mark);
        EXPECT_EQ(read(form.mark.offset, 1), form.text) << form.mark.offset << " " << form.mark.value;
    }
}

TEST_F(ReadTest, MostNegativeDoubleInFull) {
    region().put(7168, -DBL_MAX);
    const std::string answer = read(7168, 1);
    EXPECT_EQ(answer.size(), 317u);  // its value text, 318 characters, less the final comma
    EXPECT_EQ(answer.substr(0, 41), "-1797693134862315708145274237317043567980");
    EXPECT_EQ(answer.substr(310), ".000000");
    EXPECT_EQ(answer, printf_f(-DBL_MAX));
}

TEST_F(ReadTest, TextFieldsStopAtTheirNulOrTheirWidth) {
    region().put_bytes(2048, "AB\0CD", 5);
    EXPECT_EQ(read(2048, 1), "AB");
    region().put_bytes(2048, "a,b", 4);
    EXPECT_EQ(read(2048, 1), "a,b");  // a comma in a text stands as it is

    const std::string full32(32, 'x'), full36(36, 'y');
    region().put_bytes(2048, full32.data(), 32);
    region().put_text(2080, "next");
    EXPECT_EQ(read(2048, 1), full32);
    EXPECT_EQ(read(2048, 2), full32 + ",next");
    region().put_bytes(11264, full36.data(), 36);
    region().put_bytes(11300, full36.data(), 36);
    region().put<std::int32_t>(11336, 5);
    EXPECT_EQ(read(11264, 3), full36 + "," + full36 + ",5");
}

TEST_F(ReadTest, DecimalMarkFollowsTheNumericLocale) {
    NumericConditions conditions;
    if (!conditions.set_locale("de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    region().put(7168, -2.25);
    region().put(1808, 0.5f);
    EXPECT_EQ(read(7168, 1), "-2,250000");
    EXPECT_EQ(read(1808, 1), "0,500000");
    conditions.set_locale("C");
    EXPECT_EQ(read(7168, 1), "-2.250000");
}

// The Pashto decimal mark is two bytes: -DBL_MAX then takes 319 characters,
// and the value text after it must still follow whole.
TEST_F(ReadTest, MultibyteDecimalMarkKeepsLongestValueTextWhole) {
    NumericConditions conditions;
    if (!conditions.set_locale("ps_AF.UTF-8")) GTEST_SKIP() << "locale ps_AF.UTF-8 is not installed";
    region().put(7168, -DBL_MAX);
    region().put(7176, 1.5);
    const std::string longest = printf_f(-DBL_MAX), next = printf_f(1.5);
    ASSERT_EQ(longest.size(), 318u);  // 319 with its comma
    EXPECT_EQ(read(7168, 2), longest + "," + next);
}

// Under another rounding mode the C library rounds the six decimals its
// way, and so does every answer.
TEST_F(ReadTest, DecimalsFollowTheRoundingMode) {
    const double values[] = {0.1234561, -0.1234561, 2.5e-7, -2.5e-7, 0.0078125, 1.0000004, 123456.9999999};
    for (const Rounding& rounding : other_roundings()) {
        for (double value : values) {
            const float single = static_cast<float>(value);  // narrowed under the default mode
            region().put(7168, value);
            region().put(1808, single);
            NumericConditions conditions;
            conditions.set_rounding(rounding);
            const std::string expected = printf_f(value) + "," + printf_f(single);
            const std::string answer = read(7168, 1) + "," + read(1808, 1);
            EXPECT_EQ(answer, expected) << rounding.name << " " << value;
        }
    }
}

// 256 value texts of 309 characters cannot all fit: the answer is the first
// 65535 characters of them, less the last.
TEST_F(ReadTest, FullBufferCutsTheAnswer) {
    for (int k = 0; k < 256; ++k) region().put(7168 + 8 * k, 1e300);
    std::string all;
    for (int k = 0; k < 256; ++k) all += printf_f(1e300) + ",";
    const std::string answer = read(7168, 256);
    EXPECT_EQ(answer.size(), 65534u);
    EXPECT_EQ(answer, all.substr(0, 65534));
}

TEST_F(ReadTest, NonPositiveCountsGiveTheEmptyText) {
    region().put<std::int32_t>(6144, 7);
    for (int count : {0, -1, INT_MIN}) EXPECT_EQ(read(6144, count), "") << count;
}

TEST_F(ReadTest, AnswerBufferIsTheSameAndEmptiedOnEveryCall) {
    region().put<std::int32_t>(6144, 7);
    const char* first = shm_read(6144, 1);
    EXPECT_STREQ(first, "7");
    EXPECT_EQ(shm_read(13, 1), first);
    EXPECT_STREQ(first, "");
}

TEST_F(ReadTest, AccessFunctionAppendsToTheCallersText) {
    region().put<std::int32_t>(6144, 7);
    region().put<std::int32_t>(6148, 8);
    struct { int count; const char* out; } cases[] = {{1, "x7,"}, {0, "x7,"}, {INT_MIN, "x7,"}, {-5, "x7,"}, {2, "x7,8,"}};
    for (const auto& c : cases) {
        char out[64] = "x";
        shm_access_fnc(6144, c.count, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.count;
    }
    char out[64] = "x";
    shm_access_fnc(6145, 3, out, sizeof out);
    EXPECT_STREQ(out, "x");
    char small[6] = "ab";
    shm_access_fnc(6144, 2, small, sizeof small);
    EXPECT_STREQ(small, "ab7,8");
    EXPECT_EQ(shm_access_fnc(6144, 1, nullptr, 10), 0);
}

// `n` bytes placed so that the last of them is the last byte before a page
// that faults when touched: a read past them never goes unnoticed. The pages
// stay for the process's life (the tests use them in a child).
char* at_page_end(const char* bytes, std::size_t n) {
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED || mprotect(pages + page, page, PROT_NONE) != 0) std::abort();
    return static_cast<char*>(std::memcpy(pages + page - n, bytes, n));
}

// A buffer holds no NUL within `size` bytes: a full `out` or `dst`, or a
// `src` longer than what fits. Only those bytes may be read.
TEST_F(ReadTest, UnterminatedBuffersAreReadOnlyWithinTheirSize) {
    region().put<std::int32_t>(6144, 7);
    struct { const char* name; std::string (*call)(); const char* result; } cases[] = {
        {"stradd to a full dst", [] {
             char* dst = at_page_end("abcdefgh", 8);
             stradd(dst, "z", 8);
             return std::string(dst, 8);
         }, "abcdefgh"},
        {"access function at no field", [] {
             char* out = at_page_end("abcdefgh", 8);
             shm_access_fnc(13, 1, out, 8);
             return std::string(out, 8);
         }, "abcdefgh"},
        {"access function at a field", [] {
             char* out = at_page_end("abcdefgh", 8);
             shm_access_fnc(6144, 1, out, 8);
             return std::string(out, 8);
         }, "abcdefgh"},
        {"stradd from a long src", [] {
             char dst[8] = "abc";
             stradd(dst, at_page_end("wxyz", 4), 8);
             return std::string(dst);
         }, "abcwxyz"},
    };
    for (const auto& c : cases) {
        const ChildResult child = in_child([&c](std::string& notes) { notes = c.call(); });
        EXPECT_EQ(child.exit_code, 0) << c.name << " (-1: killed by a signal)";
        EXPECT_EQ(child.notes, c.result) << c.name;
    }
}

TEST(Stradd, AppendsWhatFitsInTheBuffer) {
    struct { const char* dst; const char* src; int size; const char* result; } cases[] = {
        {"abc", "wxyz12", 8, "abcwxyz"},
        {"abcdefg", "z", 8, "abcdefg"},
        {"abcdefgh", "z", 8, "abcdefgh"},
        {"abc", "wx", 8, "abcwx"},
        {"", "", 8, ""},
        {"abc", "z", 0, "abc"},
        {"abc", "z", -1, "abc"},
        {"abc", "z", INT_MIN, "abc"},
    };
    for (const auto& c : cases) {
        char dst[16];
        std::strcpy(dst, c.dst);
        EXPECT_EQ(stradd(dst, c.src, c.size), dst);
        EXPECT_STREQ(dst, c.result) << c.dst << " + " << c.src << " in " << c.size;
    }
    char dst[8] = "abc";
    EXPECT_EQ(stradd(dst, nullptr, 8), dst);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(stradd(nullptr, "x", 8), nullptr);
}

}  // namespace
}  // namespace tavoshm::test
