// The writers, checked against the region's bytes as the stand-in publisher
// sees them, never through the library's reader.
#include <float.h>
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/numeric_conditions.h"
#include "support/publisher.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

constexpr int integer_bank = 6144, real_bank = 7168, banks_end = 9216;
constexpr std::int32_t int_mark = 0x5A5A5A5A;

using WriteTest = RegionTest;

std::string items(int n, const std::string& item) {
    std::string text;
    for (int k = 0; k < n; ++k) text += (k ? "," : "") + item;
    return text;
}

// The region's bytes, less those of the fields a write may change.
std::vector<unsigned char> bytes_outside(Publisher& region, int from, int to) {
    std::vector<unsigned char> rest(region.bytes(), region.bytes() + region_bytes);
    rest.erase(rest.begin() + from, rest.begin() + to);
    return rest;
}

// Offsets 6100 to 9260 with a range of counts: what is written, and that
// nothing outside it changes.
TEST_F(WriteTest, BankWritesStayInTheirBankAndCount) {
    const std::string text = items(300, "1");
    for (int addr = 6100; addr <= 9260; ++addr) {
        for (int count : {0, -1, 1, 255, 256, INT_MAX, INT_MIN}) {
            region().fill(0xEE);
            const int status = shm_write(addr, count, text.c_str());
            if (addr < integer_bank || addr >= banks_end) {
                ASSERT_EQ(status, 1) << addr;
                ASSERT_EQ(bytes_outside(region(), 0, 0), std::vector<unsigned char>(region_bytes, 0xEE)) << addr;
                continue;
            }
            ASSERT_EQ(status, 0) << addr << " " << count;
            const bool reals = addr >= real_bank;
            const int width = reals ? 8 : 4, base = reals ? real_bank : integer_bank;
            const int k0 = (addr - base) / width;
            const int fields = count <= 0 ? 0 : std::min<long long>(count, 256 - k0);
            const int from = base + k0 * width, to = from + fields * width;
            for (int at = from; at < to; at += width) {
                if (reals) ASSERT_EQ(region().get<double>(at), 1.0) << addr << " " << count << " " << at;
                else ASSERT_EQ(region().get<std::int32_t>(at), 1) << addr << " " << count << " " << at;
            }
            ASSERT_EQ(bytes_outside(region(), from, to), std::vector<unsigned char>(region_bytes - (to - from), 0xEE))
                << addr << " " << count;
        }
    }
}

TEST_F(WriteTest, ItemsTakeOneFieldEach) {
    struct { int addr, count; const char* text; std::vector<std::int32_t> fields; } cases[] = {
        {6144, 3, "10,-3,0", {10, -3, 0, int_mark}},
        {6146, 1, "7", {7, int_mark}},
        {6144, 1, "5,6,7", {5, int_mark}},
        {6144, 3, "1,2", {1, 2, int_mark}},
        {6144, 3, "1,,3", {1, int_mark, 3, int_mark}},
        {6144, 4, ",x,+,-", {int_mark, int_mark, int_mark, int_mark}},
        {6144, 3, "1,2,", {1, 2, int_mark}},
        {6144, 3, "1,2\0" "3", {1, 2, int_mark}},  // bytes after the terminator are no items
        {6144, 2, "", {int_mark, int_mark}},
    };
    for (const auto& c : cases) {
        for (int k = 0; k < 8; ++k) region().put(integer_bank + 4 * k, int_mark);
        EXPECT_EQ(shm_write(c.addr, c.count, c.text), 0);
        for (std::size_t k = 0; k < c.fields.size(); ++k)
            EXPECT_EQ(region().get<std::int32_t>(integer_bank + 4 * static_cast<int>(k)), c.fields[k])
                << c.text << " field " << k;
    }
}

TEST_F(WriteTest, BankBordersAndSurplusItems) {
    region().put(7168, 9.5);
    EXPECT_EQ(shm_write(7164, 2, "1,2"), 0);
    EXPECT_EQ(region().get<std::int32_t>(7164), 1);
    EXPECT_EQ(region().get<double>(7168), 9.5);

    EXPECT_EQ(shm_write(9208, 5, "1,2,3"), 0);
    EXPECT_EQ(region().get<double>(9208), 1.0);
    EXPECT_EQ(region().get<std::uint16_t>(10240), 0);

    EXPECT_EQ(shm_write(9215, 1, "2.5"), 0);
    EXPECT_EQ(region().get<double>(9208), 2.5);

    std::string text;
    for (int k = 0; k < 300; ++k) text += std::to_string(k + 1) + ",";
    EXPECT_EQ(shm_write(6148, INT_MAX, text.c_str()), 0);
    for (int k = 1; k < 256; ++k) ASSERT_EQ(region().get<std::int32_t>(6144 + 4 * k), k);
    EXPECT_EQ(region().get<std::int32_t>(6144), 0);
    EXPECT_EQ(region().get<double>(7168), 9.5);

    for (int addr : {6143, 9216, -1, INT_MIN, INT_MAX}) EXPECT_EQ(shm_write(addr, 1, "1"), 1) << addr;
    EXPECT_EQ(shm_write(6144, 1, nullptr), 1);
}

// "%d": white space, sign, digits, stop at anything else; outside the int
// range saturates (as the C library does on the 32-bit target).
struct IntegerForm {
    const char* item;
    std::int32_t value;
};
constexpr IntegerForm integer_forms[] = {
        {"12", 12}, {" 12", 12}, {"\t\n 12", 12}, {"12abc", 12}, {"12 34", 12}, {"3.9", 3}, {"+5", 5},
        {"-0", 0}, {"0x10", 0}, {"007", 7}, {"-2147483648", INT_MIN}, {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"-2147483649", INT_MIN}, {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN}, {"4294967296", INT_MAX},
        {"2147483646", 2147483646}, {"-2147483647", -2147483647}, {" 0002147483646", 2147483646},
        {"\t-0002147483647", -2147483647}, {"\n0002147483647", INT_MAX}, {" -0002147483648", INT_MIN},
        {"0002147483648", INT_MAX}, {"\v-0002147483649", INT_MIN}, {"+2147483647", INT_MAX},
        {"\r12", 12}, {"\v12", 12}, {"\f12", 12}, {"\t12", 12}, {"\n12", 12},
        {"7", 7}, {"12345678", 12345678}, {"00000000", 0}, {"99999999", 99999999}, {"123456789", 123456789},
        {"1234567/", 1234567}, {"1234567:", 1234567}, {"/1234567", int_mark}, {"", int_mark}, {"-", int_mark}, {"1234 567", 1234},
        {"123\xb4" "5678", 123}, {"1234567\x8a", 1234567}, {"\xff" "1234567", int_mark}, {"12\xb9", 12},
};

TEST_F(WriteTest, IntegerItemForms) {
    for (const auto& form : integer_forms) {
        region().put(integer_bank, int_mark);
        EXPECT_EQ(shm_write(integer_bank, 1, form.item), 0);
        EXPECT_EQ(region().get<std::int32_t>(integer_bank), form.value) << '"' << form.item << '"';
    }
}

TEST_F(WriteTest, RealItemForms) {
    struct { const char* item; double value; } forms[] = {
        {"1.5", 1.5}, {"-2.25", -2.25}, {"1e3", 1000}, {".5", 0.5}, {" 7", 7}, {"0.1234567", 0.1234567},
        {"0x1p-2", 0.25}, {"0X1.8P1", 3}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"inf", HUGE_VAL},
        {"-Infinity", -HUGE_VAL}, {"1.5xyz", 1.5}, {"4e-324", 4e-324}, {"1.7976931348623157e308", DBL_MAX},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"\r1.5", 1.5}, {"\v1.5", 1.5}, {"\f1.5", 1.5}, {"\t1.5", 1.5}, {"\n1.5", 1.5}, {"\r-0x1p-2", -0.25},
    };
    for (const auto& form : forms) {
        region().put(real_bank, 9.75);
        EXPECT_EQ(shm_write(real_bank, 1, form.item), 0);
        EXPECT_EQ(region().get<double>(real_bank), form.value) << '"' << form.item << '"';
    }
    EXPECT_EQ(shm_write(real_bank, 2, "-0,nan"), 0);
    EXPECT_TRUE(std::signbit(region().get<double>(real_bank)));
    EXPECT_EQ(region().get<double>(real_bank), 0.0);
    EXPECT_TRUE(std::isnan(region().get<double>(real_bank + 8)));
    EXPECT_EQ(shm_write(real_bank, 1, "nan(0x7)"), 0);
    EXPECT_TRUE(std::isnan(region().get<double>(real_bank)));

    for (const char* empty : {"", ",", "x", "-", "+.", "e5"}) {
        region().put(real_bank, 9.75);
        EXPECT_EQ(shm_write(real_bank, 1, empty), 0);
        EXPECT_EQ(region().get<double>(real_bank), 9.75) << '"' << empty << '"';
    }
}

// Under a decimal comma the comma still ends an item: "1,5" is two items.
TEST_F(WriteTest, RealItemsUnderADecimalComma) {
    NumericConditions conditions;
    if (!conditions.set_locale("de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    struct Case { std::string text; double first, second; };
    std::vector<Case> cases = {
        {"1,5", 1, 5},
        {" -0,25", -0.0, 25},
        {"1.5,2", 1, 2},              // "." is no decimal mark here
        {"0x1,8", 1, 8},
        {"2e2,3", 200, 3},
        {"-" + std::string(3000, '0') + ",5", -0.0, 5},
        {std::string(2000, '9') + ",5", HUGE_VAL, 5},
        {"1" + std::string(1100, '0') + "e-1100,5", 1, 5},  // over 1 KiB, and no comma in the number
    };
    // Digits that run on into the comma, around the 1 KiB that an item's
    // sign, 0x and digits may take before they count as too many.
    for (const char* prefix : {"", "-", "0x", "-0x"}) {
        for (int digits = 1019; digits <= 1025; ++digits)
            cases.push_back({prefix + std::string(digits, '9') + ",5", prefix[0] == '-' ? -HUGE_VAL : HUGE_VAL, 5});
    }
    for (const auto& c : cases) {
        const std::string shown = c.text.size() < 40 ? c.text : c.text.substr(0, 8) + "... (" + std::to_string(c.text.size()) + " bytes)";
        EXPECT_EQ(shm_write(real_bank, 2, c.text.c_str()), 0);
        EXPECT_EQ(region().get<double>(real_bank), c.first) << shown;
        EXPECT_EQ(std::signbit(region().get<double>(real_bank)), std::signbit(c.first)) << shown;
        EXPECT_EQ(region().get<double>(real_bank + 8), c.second) << shown;
    }
    // An item with no number of its own keeps its field, even where strtod
    // would read a number from the comma that ends it on.
    struct { const char* text; double second; } no_number[] = {{",5", 5}, {" ,5", 5}, {"-,5", 5}, {"+,5", 5}, {"\t,25", 25}};
    for (const auto& c : no_number) {
        region().put(real_bank, 9.75);
        EXPECT_EQ(shm_write(real_bank, 2, c.text), 0);
        EXPECT_EQ(region().get<double>(real_bank), 9.75) << '"' << c.text << '"';
        EXPECT_EQ(region().get<double>(real_bank + 8), c.second) << '"' << c.text << '"';
    }
}

// Under another rounding mode a real item is the double strtod gives there.
TEST_F(WriteTest, RealItemsFollowTheRoundingMode) {
    const char* const items[] = {"0.1", "-0.1", "1e-5", "-123.456", "2.5e-7"};
    for (const Rounding& rounding : other_roundings()) {
        for (const char* item : items) {
            double expected;
            int result;
            {
                NumericConditions conditions;
                conditions.set_rounding(rounding);
                expected = strtod(item, nullptr);
                result = shm_write(real_bank, 1, item);
            }
            EXPECT_EQ(result, 0);
            const double stored = region().get<double>(real_bank);
            EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0) << rounding.name << " " << item;
        }
    }
}

// The system block, group 0x0800: two texts and an i32.
TEST_F(WriteTest, SystemTextGroup) {
    EXPECT_EQ(shm_sys_write(2048, 3, "alpha,beta,42"), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2048), "alpha");
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2080), "beta");
    EXPECT_EQ(region().get<std::int32_t>(2112), 42);
    EXPECT_STREQ(shm_read(2048, 3), "alpha,beta,42");

    // The bytes after each text's terminator would be items if read.
    region().put(2112, int_mark);
    EXPECT_EQ(shm_sys_write(2048, 3, "abc,\0" "77"), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2048), "abc");
    EXPECT_EQ(region().bytes()[2080], 0);
    EXPECT_EQ(region().get<std::int32_t>(2112), int_mark);

    EXPECT_EQ(shm_sys_write(2048, 3, "a,b\0" "77"), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2048), "a");
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2080), "b");
    EXPECT_EQ(region().get<std::int32_t>(2112), int_mark);

    region().put_text(2080, "keep");
    EXPECT_EQ(shm_sys_write(2048, 3, "xyz\0" "pq,77"), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2080), "keep");
    EXPECT_EQ(region().get<std::int32_t>(2112), int_mark);

    EXPECT_EQ(shm_sys_write(2048, 3, " a b ,\tt\n,x"), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2048), " a b ");
    EXPECT_STREQ(reinterpret_cast<const char*>(region().bytes() + 2080), "\tt\n");
    EXPECT_EQ(region().get<std::int32_t>(2112), int_mark);  // "x" holds no number
}

// Items are found the same wherever the text lies and however long its
// texts are: every start within 16 bytes, texts from empty to past a field,
// and every integer form as the third item.
TEST_F(WriteTest, SystemTextGroupAtAnyPlace) {
    const int lengths[] = {0, 1, 5, 7, 8, 13, 14, 15, 16, 17, 31, 32, 47};
    alignas(16) char buffer[256];
    for (int start = 0; start < 16; ++start)
        for (const int first : lengths)
            for (const int second : {0, 3, 15, 16})
                for (const auto& form : integer_forms) {
                    const std::string one(first, 'a'), two(second, 'b');
                    const std::string text = one + "," + two + "," + form.item;
                    std::memcpy(buffer + start, text.c_str(), text.size() + 1);
                    region().put(2112, int_mark);
                    EXPECT_EQ(shm_sys_write(2048, 3, buffer + start), 0);
                    const std::string where = std::to_string(start) + " \"" + text + '"';
                    EXPECT_EQ(reinterpret_cast<const char*>(region().bytes() + 2048), one.substr(0, 31)) << where;
                    EXPECT_EQ(reinterpret_cast<const char*>(region().bytes() + 2080), two.substr(0, 31)) << where;
                    ASSERT_EQ(region().get<std::int32_t>(2112), form.value) << where;
                }
}

// A text that ends a page before one the process may not read: nothing is
// read past its NUL's 16-byte block, at any length.
TEST_F(WriteTest, SystemTextAtAPageEnd) {
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    char* const page_end = static_cast<char*>(pages) + page;
    for (const char* text : {"", "a", "x,y", "a,b,1", "abc,defgh,12345678", "north station 7,pump house B,20261222"}) {
        char* at = page_end - std::strlen(text) - 1;
        std::memcpy(at, text, std::strlen(text) + 1);
        region().put(2112, int_mark);
        EXPECT_EQ(shm_sys_write(2048, 3, at), 0) << text;
        EXPECT_EQ(shm_sys_write(2116, 12, at), 0) << text;
    }
    EXPECT_EQ(region().get<std::int32_t>(2112), 20261222);
    munmap(pages, 2 * page);
}

// A text that begins a page after one the process may not read: nothing is
// read before the page, whatever the last item's length.
TEST_F(WriteTest, SystemTextAtAPageStart) {
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages, page, PROT_NONE), 0);
    char* const page_start = static_cast<char*>(pages) + page;
    const IntegerForm texts[] = {{",,1", 1}, {"a,b,1234", 1234}, {",,12345678", 12345678}, {"abc,de,1234567", 1234567},
                                 {",,", int_mark}, {"a,,7,8", 7}};
    for (const auto& text : texts) {
        std::memcpy(page_start, text.item, std::strlen(text.item) + 1);
        region().put(2112, int_mark);
        EXPECT_EQ(shm_sys_write(2048, 3, page_start), 0) << text.item;
        EXPECT_EQ(region().get<std::int32_t>(2112), text.value) << text.item;
    }
    munmap(pages, 2 * page);
}

// Texts each in a heap block of their own size, for a memory checker's eyes
// (the write_memcheck test runs this one under valgrind's memcheck): the
// writer reads no byte before or after the text, whatever its items.
TEST_F(WriteTest, SystemTextInABlockOfItsSize) {
    for (const char* first : {"", "a", "abcdefg"})
        for (const auto& form : integer_forms) {
            const std::string text = std::string(first) + ",," + form.item;
            const std::unique_ptr<char[]> block(new char[text.size() + 1]);
            std::memcpy(block.get(), text.c_str(), text.size() + 1);
            region().put(2112, int_mark);
            EXPECT_EQ(shm_sys_write(2048, 3, block.get()), 0);
            ASSERT_EQ(region().get<std::int32_t>(2112), form.value) << text;
        }
}

// Short stores keep the field's tail; long ones keep the item's last 31.
TEST_F(WriteTest, SystemTextLengths) {
    // Every length from 0 to 33, then longer ones.
    std::vector<int> lengths = {40, 300};
    for (int length = 0; length <= 33; ++length) lengths.push_back(length);
    for (const int length : lengths) {
        std::string item;
        for (int n = 0; n < length; ++n) item += static_cast<char>('A' + n % 26);
        std::vector<unsigned char> field(32, '#');
        region().put_bytes(2048, field.data(), 32);
        region().put(2080, '@');
        EXPECT_EQ(shm_sys_write(2048, 3, item.c_str()), 0);
        const std::string stored = length <= 31 ? item : item.substr(length - 31);
        std::vector<unsigned char> expected(32, '#');
        std::memcpy(expected.data(), stored.data(), stored.size());
        expected[stored.size()] = 0;
        EXPECT_EQ(std::vector<unsigned char>(region().bytes() + 2048, region().bytes() + 2080), expected) << length;
        EXPECT_EQ(region().bytes()[2080], '@') << length;
    }
    region().put_bytes(2048, "abcdef", 7);
    EXPECT_EQ(shm_sys_write(2048, 3, "ab"), 0);
    EXPECT_EQ(std::memcmp(region().bytes() + 2048, "ab\0def", 7), 0);
    EXPECT_STREQ(shm_read(2048, 1), "ab");
}

TEST_F(WriteTest, SystemU16Group) {
    for (int k = 0; k < 12; ++k) region().put<std::uint16_t>(2116 + 2 * k, 0x1234);
    EXPECT_EQ(shm_sys_write(2116, 12, "-1\0" "5,6"), 0);
    EXPECT_EQ(region().get<std::uint16_t>(2116), 0xFFFF);
    for (int k = 1; k < 12; ++k) EXPECT_EQ(region().get<std::uint16_t>(2116 + 2 * k), 0x1234);
    EXPECT_STREQ(shm_read(2116, 1), "65535");

    EXPECT_EQ(shm_sys_write(2116, 12, "70000,65536,1,2,3,4,5,6,7,8,9,10,11"), 0);
    const std::uint16_t expected[] = {4464, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(region().get<std::uint16_t>(2116 + 2 * k), expected[k]) << k;
    EXPECT_EQ(region().get<std::uint16_t>(2140), 0);  // the thirteenth item is dropped

    EXPECT_EQ(shm_sys_write(2116, 12, "99999999999,,x,-65537"), 0);
    EXPECT_EQ(region().get<std::uint16_t>(2116), 0xFFFF);  // INT_MAX's low 16 bits
    EXPECT_EQ(region().get<std::uint16_t>(2118), 0);
    EXPECT_EQ(region().get<std::uint16_t>(2120), 1);
    EXPECT_EQ(region().get<std::uint16_t>(2122), 0xFFFF);
}

TEST_F(WriteTest, SystemWriterAcceptsOnlyItsTwoGroups) {
    region().fill(0xEE);
    struct { int addr, count; } rejected[] = {{2048, 2}, {2048, 4}, {2116, 11}, {2116, 13}, {2080, 1}, {2112, 1},
                                              {2116, 0}, {2048, 0}, {2048, -3}, {2118, 12}, {0, 0}, {6144, 3}};
    for (const auto& r : rejected) EXPECT_EQ(shm_sys_write(r.addr, r.count, "1,2,3"), 1) << r.addr << " " << r.count;
    EXPECT_EQ(shm_sys_write(2048, 3, nullptr), 1);
    EXPECT_EQ(bytes_outside(region(), 0, 0), std::vector<unsigned char>(region_bytes, 0xEE));
}

TEST_F(WriteTest, SystemWritesTouchOnlyTheirGroup) {
    region().fill(0xEE);
    EXPECT_EQ(shm_sys_write(2048, 3, std::string(300, 'q').append(",").append(300, 'r').append(",5,6").c_str()), 0);
    EXPECT_EQ(bytes_outside(region(), 2048, 2116), std::vector<unsigned char>(region_bytes - 68, 0xEE));
    EXPECT_EQ(shm_sys_write(2116, 12, items(20, "7").c_str()), 0);
    EXPECT_EQ(bytes_outside(region(), 2048, 2140), std::vector<unsigned char>(region_bytes - 92, 0xEE));
}

}  // namespace
}  // namespace tavoshm::test
