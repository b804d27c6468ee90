/*
 * Checks number parsing and formatting at the edges of what int64_t and double can hold.
 * ParseInt64 reports failure only as an absent value, while ParseFloat returns an error whose text
 * is compared in full. FormatFloatJSON is checked against exact strings and then by feeding its
 * output back through ParseFloat, which ties the two together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/text/text.h"

namespace kestro::text {
namespace {

// The lowest value has a magnitude one greater than the highest, so parsing the digits as a
// positive int64_t and negating afterwards would overflow on the last row.
TEST(ParseInt64Test, Accepted) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"+0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseInt64(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

// The whole string must be one optional sign and ASCII digits. Blanks, prefixes, separators and a
// second sign all fail, as does the non-ASCII digit in the last row. Values one past either limit
// are refused, not clamped.
TEST(ParseInt64Test, Rejected) {
  for (const char* in : {"", "+", "-", " 1", "1 ", "0x10", "1_000", "1.0", "1e3", "--1", "+-1",
                         "9223372036854775808", "-9223372036854775809", "99999999999999999999",
                         "١"}) {
    EXPECT_FALSE(ParseInt64(in).has_value()) << in;
  }
}

// Hexadecimal input has a power-of-two exponent: "0X1.8P1" is 1.5 * 2 = 3 and "0x1p-2" is 1 / 4 =
// 0.25. Results are compared exactly, so a parser that rounds the last bit differently fails.
TEST(ParseFloatTest, Accepted) {
  const std::pair<const char*, double> cases[] = {
      {"0.52", 0.52},
      {"1", 1},
      {"+1.5", 1.5},
      {"-2.5e3", -2500},
      {".5", 0.5},
      {"5.", 5},
      {"1E2", 100},
      {"1e+2", 100},
      {"1e-2", 0.01},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"1_000.5", 1000.5},
      {"0x_1p4", 16},
      {"1e-400", 0},  // underflow is not an error
      {"inf", std::numeric_limits<double>::infinity()},
      {"+Inf", std::numeric_limits<double>::infinity()},
      {"-infinity", -std::numeric_limits<double>::infinity()},
      {"INFINITY", std::numeric_limits<double>::infinity()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseFloat(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }

  // NaN compares unequal to itself and -0 equals 0, so neither would be tested properly by the
  // table's EXPECT_EQ.
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
  auto neg_zero = ParseFloat("-0");
  ASSERT_TRUE(neg_zero.ok());
  EXPECT_TRUE(std::signbit(*neg_zero));
}

// Malformed text and a well-formed number that is too large give different messages: 1e400 is
// beyond the largest double, about 1.8e308. The input is quoted with escapes, so a trailing
// newline shows up as \n.
TEST(ParseFloatTest, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"x", R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"0x1", R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},  // needs a "p" exponent
      {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"_1", R"(strconv.ParseFloat: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseFloat: parsing "1_": invalid syntax)"},
      {"1__0", R"(strconv.ParseFloat: parsing "1__0": invalid syntax)"},
      {"1._5", R"(strconv.ParseFloat: parsing "1._5": invalid syntax)"},
      {"1e_5", R"(strconv.ParseFloat: parsing "1e_5": invalid syntax)"},
      {"0.5\n", R"(strconv.ParseFloat: parsing "0.5\n": invalid syntax)"},
      {"1e400", R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"0x1p2000", R"(strconv.ParseFloat: parsing "0x1p2000": value out of range)"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseFloat(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), want) << in;
  }
}

// Plain digits are used from 1e-6 up to, but not including, 1e21; outside that range the exponent
// form takes over, so 1e20 is written out and 1e21 is not. JSON has no infinity or NaN, and both
// come out as "0".
TEST(FormatFloatJSONTest, ShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {0.52, "0.52"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {123456789, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(FormatFloatJSON(in), want) << in;
  }
}

// The shortest form must still identify the same double. The last value is the smallest subnormal:
// it is written as "5e-324", which has to be read back as that value and not as zero.
TEST(FormatFloatJSONTest, ReadsBack) {
  for (double v : {0.52, 1.0 / 3, 2.0 / 3 * 1e-9, 6.02214076e23, 4.9406564584124654e-324}) {
    auto back = ParseFloat(FormatFloatJSON(v));
    ASSERT_TRUE(back.ok()) << FormatFloatJSON(v);
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace kestro::text
