#pragma once

#include <string>

namespace hapsweep {

// Text of a segment score: printf's "%.16g", with ".0" appended when the
// text has neither a '.' nor a letter (100 -> "100.0", 1e-05 stays); NaN of
// either sign is "nan", the infinities "inf" and "-inf".
std::string formatScore(double value);

// The same text appended to `line`, a reused line buffer.
void appendScore(std::string& line, double value);

}  // namespace hapsweep
