/*
 * Holds score text to printf's %.16g, with ".0" added where that gives neither a point nor an
 * exponent. Fixed cases pin the borders and special values, a walk of 2000 values is compared with
 * printf itself, and the last test checks that appending keeps what the buffer already holds.
 */
#include "hmm/score_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace hapsweep {
namespace {

struct FormatCase {
  double value;
  const char* text;
};

TEST(ScoreFormat, SixteenDigitsWithPointForIntegralTexts) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Exponent form starts where 16 digits no longer reach the point: 1e15 prints in full, 1e16 does
  // not. A NaN loses its sign, -0.0 keeps it.
  const FormatCase cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e+100, "1e+100"},
      {1.2345678901234567e+300, "1.234567890123457e+300"},
      {-4.9406564584124654e-324, "-4.940656458412465e-324"},
      {3.62100461381844, "3.62100461381844"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.234567890123457e+17"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {nan, "nan"},
      {std::copysign(nan, -1.0), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatScore(c.value), c.text) << c.text;
}

TEST(ScoreFormat, AgreesWithPrintfOverManyMagnitudes) {
  // printf is the reference rule; walk a spread of mantissas and exponents.
  double value = 1.0 / 3.0;
  for (int i = 0; i < 2000; ++i) {
    value = std::ldexp(value * 1.6180339887498949, (i % 7) - 3) - (i % 5 == 0 ? 2 * value : 0.0);
    // Zero, infinity and NaN would persist through every later step, so the walk restarts from a
    // value that depends on i.
    if (value == 0.0 || !std::isfinite(value)) value = 0.7071067811865476 * (i + 1);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%.16g", value);
    std::string text = expected;
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    ASSERT_EQ(formatScore(value), text) << i;
  }
}

TEST(ScoreFormat, AppendsToALineBuffer) {
  std::string line = "ithSperm0 1 2 ";
  appendScore(line, 8.0);
  EXPECT_EQ(line, "ithSperm0 1 2 8.0");
}

}  // namespace
}  // namespace hapsweep
