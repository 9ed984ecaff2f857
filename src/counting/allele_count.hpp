#pragma once

#include <cstdint>

namespace hapsweep {

// The reads of one cell at one SNP that show the REF base (`cref`) and the
// ALT base (`calt`); reads showing any other base raise neither.
struct AlleleCount {
  int64_t cref = 0;
  int64_t calt = 0;
};

inline void inc_count_cref(AlleleCount& count) { ++count.cref; }
inline void inc_count_calt(AlleleCount& count) { ++count.calt; }

}  // namespace hapsweep
