#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace hapsweep {

// A real number as the tables write it: six significant digits, "NA" for
// a value that could not be computed and "inf"/"-inf" for the infinities.
inline std::string tableReal(double x) {
  if (std::isnan(x)) return "NA";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // As printf's %.6g in the C locale, without its formatting machinery.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 6).ptr;
  return std::string(buf, end);
}

}  // namespace hapsweep
