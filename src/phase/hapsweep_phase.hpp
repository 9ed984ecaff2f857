#pragma once

#include <string>
#include <vector>

namespace hapsweep {

// The main routine of hapsweep-phase: the command-line words without the
// program name in, the exit status out. Failures are thrown as Failure.
int hapsweepPhase(const std::vector<std::string>& words);

}  // namespace hapsweep
