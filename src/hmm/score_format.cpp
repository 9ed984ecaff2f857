#include "hmm/score_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace hapsweep {
namespace {

bool looksIntegral(const char* first, const char* last) {
  return std::none_of(first, last, [](char ch) {
    return ch == '.' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}

}  // namespace

void appendScore(std::string& line, double value) {
  // printf would write "-nan" for a NaN with the sign bit set.
  if (std::isnan(value)) {
    line += "nan";
    return;
  }
  // The longest "%.16g" text, "-1.234567890123457e-308", has 23 characters.
  char text[32];
  // General format with a precision is printf's %.*g, digit for digit.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16);
  line.append(text, result.ptr);
  if (looksIntegral(text, result.ptr)) line += ".0";
}

std::string formatScore(double value) {
  std::string text;
  appendScore(text, value);
  return text;
}

}  // namespace hapsweep
