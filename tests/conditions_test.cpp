// Reads and writes of reals under each numeric locale (the C locale and a
// decimal comma) and each floating-point rounding mode (on x86-64 also set
// in the x87 control word or in MXCSR alone). Whatever the
// conditions, a real's value text is what the C library's own "%f" gives in
// them, and a real item stores what strtod reads from that item alone in
// them; both are computed here, under the same conditions.
#include <fenv.h>
#include <float.h>
#include <locale.h>
#include <math.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/numeric_conditions.h"
#include "support/publisher.h"
#include "tavoshm.h"

namespace tavoshm::test {
namespace {

struct Condition {
    const char* locale;
    Rounding rounding;
    std::string name;
};

void PrintTo(const Condition& condition, std::ostream* out) { *out << condition.name; }

// Each rounding mode in the C locale, where the library may use its own
// conversions, and through fesetround under a decimal comma, where it never
// does.
std::vector<Condition> conditions() {
    const Rounding nearest{FE_TONEAREST, ControlWord::both, "ToNearest"};
    std::vector<Condition> all = {{"C", nearest, "C_ToNearest"}, {"de_DE.UTF-8", nearest, "de_ToNearest"}};
    for (const Rounding& rounding : other_roundings()) {
        all.push_back({"C", rounding, std::string("C_") + rounding.name});
        if (rounding.word == ControlWord::both) all.push_back({"de_DE.UTF-8", rounding, std::string("de_") + rounding.name});
    }
    return all;
}

class ConditionsTest : public RegionTest, public testing::WithParamInterface<Condition> {
protected:
    void SetUp() override {
        RegionTest::SetUp();
        if (IsSkipped()) return;
        if (!conditions_.set_locale(GetParam().locale)) GTEST_SKIP() << "locale " << GetParam().locale << " is not installed";
        conditions_.set_rounding(GetParam().rounding);
    }
    NumericConditions conditions_;  // restores both when the test ends
};

std::string printf_f(double value) {
    char text[400];
    snprintf(text, sizeof text, "%f", value);
    return text;
}

// Values whose sixth decimal, or whose nearest double, depends on the
// rounding mode, the extremes, and doubles of every exponent.
std::vector<double> real_values() {
    std::vector<double> values = {
        1.5, -2.25, 0.1, -0.1, 1.0 / 3, -2.0 / 3, 0.1234565, 0.0000005, -0.0000005, 0.0000015, 2.5e-7, -2.5e-7,
        0.9999995, -0.9999995, 999999.9999995, 123456.7890125, 1e15 + 0.5, 9007199254740993.0, 1e300, -1e300,
        DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 4.9e-324, -4.9e-324, 0.0, -0.0, HUGE_VAL, -HUGE_VAL, NAN, -NAN,
    };
    std::mt19937_64 random(20261222);
    for (int n = 0; n < 1000; ++n) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    for (int n = 0; n < 1000; ++n) values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 80)));
    return values;
}

TEST_P(ConditionsTest, RealValueTextsMatchTheCLibrary) {
    for (double value : real_values()) {
        region().put(7168, value);
        ASSERT_EQ(shm_read(7168, 1), printf_f(value)) << "f64 bits " << std::hexfloat << value;
        const float single = static_cast<float>(value);
        region().put(1808, single);
        ASSERT_EQ(shm_read(1808, 1), printf_f(single)) << "f32 " << std::hexfloat << single;
    }
}

// A walk over the whole real bank and the f32 run, joined and cut as the
// answer is, with the integers around them unaffected by the conditions.
TEST_P(ConditionsTest, WalksOverRealsMatchTheCLibrary) {
    const std::vector<double> values = real_values();
    std::string expected;
    for (int k = 0; k < 256; ++k) {
        const double value = values[(k * 7) % values.size()];
        region().put(7168 + 8 * k, value);
        expected += printf_f(value) + ",";
    }
    region().put<std::int32_t>(7164, -1234567);
    expected = "-1234567," + expected;
    if (expected.size() > 65535) expected.resize(65535);
    expected.pop_back();
    EXPECT_EQ(shm_read(7164, 257), expected);

    std::string singles;
    for (int k = 0; k < 16; ++k) {
        const float single = static_cast<float>(values[k + 3]);
        region().put(1808 + 4 * k, single);
        singles += printf_f(single) + ",";
    }
    singles.pop_back();
    EXPECT_EQ(shm_read(1808, 16), singles);
}

std::vector<std::string> real_items() {
    std::vector<std::string> items = {
        "0.1", "-0.1", "0.3", "0.1234567", "1e-320", "2.2250738585072011e-308", "9007199254740993",
        "1.00000000000000011102230246251565404236316680908203125", "0x1.fffffffffffff8p0", "-0x1.0000000000001p-1074",
        "1.7976931348623158e308", "1.7976931348623159e308", "1e400", "-1e400", "2.4703282292062327e-324",
        "2.4703282292062328e-324", "123456789012345678901234567890", " 7.5", "-0", "inf", "nan", "1e3", ".5",
        "3.14159265358979323846264338327950288", "0x1p-1075", "4.9406564584124654e-324",
    };
    std::mt19937_64 random(18848);
    for (int n = 0; n < 300; ++n) {
        std::string digits = std::to_string(random() % 1000000000000ull) + std::to_string(random() % 100000000);
        digits.insert(random() % digits.size(), ".");
        items.push_back((random() & 1 ? "-" : "") + digits + (random() & 1 ? "e" + std::to_string(static_cast<int>(random() % 640) - 330) : ""));
    }
    return items;
}

// Items are joined by commas, the only separator in every locale; each must
// store what strtod reads from it alone under the same conditions, or keep
// its field where that reads no number.
TEST_P(ConditionsTest, RealItemsMatchStrtodOfTheItemAlone) {
    const std::vector<std::string> items = real_items();
    constexpr double kept = 9.75;
    for (std::size_t first = 0; first < items.size(); first += 200) {
        std::string text;
        const std::size_t last = std::min(items.size(), first + 200);
        for (std::size_t n = first; n < last; ++n) text += (n > first ? "," : "") + items[n];
        for (int k = 0; k < 256; ++k) region().put(7168 + 8 * k, kept);
        ASSERT_EQ(shm_write(7168, 256, text.c_str()), 0);
        for (std::size_t n = first; n < last; ++n) {
            char* end;
            double expected = strtod(items[n].c_str(), &end);
            if (end == items[n].c_str()) expected = kept;
            const double stored = region().get<double>(7168 + 8 * static_cast<int>(n - first));
            EXPECT_EQ(std::memcmp(&stored, &expected, sizeof stored), 0)
                << '"' << items[n] << "\" stored " << std::hexfloat << stored << " strtod " << expected;
        }
    }
}

TEST_P(ConditionsTest, IntegersAreUnaffected) {
    EXPECT_EQ(shm_write(6144, 3, "1234567, -89,+2147483648"), 0);
    EXPECT_EQ(region().get<std::int32_t>(6144), 1234567);
    EXPECT_EQ(region().get<std::int32_t>(6148), -89);
    EXPECT_EQ(region().get<std::int32_t>(6152), 2147483647);
    EXPECT_STREQ(shm_read(6144, 3), "1234567,-89,2147483647");
    region().put<std::uint64_t>(232, 18446744073709551615ull);
    EXPECT_STREQ(shm_read(232, 1), "18446744073709551615");
}

INSTANTIATE_TEST_SUITE_P(LocalesAndRoundingModes, ConditionsTest, testing::ValuesIn(conditions()),
                         [](const testing::TestParamInfo<Condition>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace tavoshm::test
