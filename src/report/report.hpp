#pragma once

#include <string>
#include <vector>

namespace hapsweep {

// hapsweep-report's main routine, given the words after the program name.
// Returns the exit status; every fatal condition is thrown as Failure.
int hapsweepReport(const std::vector<std::string>& words);

}  // namespace hapsweep
