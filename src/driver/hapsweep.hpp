#pragma once

#include <string>
#include <vector>

namespace hapsweep {

// The whole run: settings, inputs, then every chromosome of the list in
// order. Returns the exit status when all are done or the help text, usage
// or a bad value stops the run; every other failure is thrown as a Failure.
int hapsweep(const std::vector<std::string>& words, bool forwardReads = true);

}  // namespace hapsweep
