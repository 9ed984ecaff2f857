#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace hapsweep {

// A real number as the tables write it: six significant digits, "NA" for
// a value that could not be computed and "inf"/"-inf" for the infinities.
inline std::string tableReal(double x) {
  if (std::isnan(x)) return "NA";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

}  // namespace hapsweep
