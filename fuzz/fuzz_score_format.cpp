// The segment score text against printf: "%.16g", with ".0" appended when
// the text has neither a '.' nor a letter; NaN of either sign is "nan", the
// infinities "inf" and "-inf". Input: 8 bytes, the bits of one double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hmm/score_format.hpp"

namespace {

std::string reference(double value) {
  if (std::isnan(value)) return "nan";
  char text[64];
  int length = std::snprintf(text, sizeof text, "%.16g", value);
  if (length <= 0 || length >= static_cast<int>(sizeof text)) std::abort();
  std::string result(text, static_cast<size_t>(length));
  bool pointOrLetter = false;
  for (char c : result) {
    if (c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) pointOrLetter = true;
  }
  if (!pointOrLetter) result += ".0";
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);
  const std::string expected = reference(value);
  if (hapsweep::formatScore(value) != expected) std::abort();
  std::string line = "ithSperm0 1 2 ";  // appendScore keeps what the line holds
  hapsweep::appendScore(line, value);
  if (line != "ithSperm0 1 2 " + expected) std::abort();
  return 0;
}
