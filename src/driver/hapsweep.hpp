#pragma once

#include <string>
#include <vector>

namespace hapsweep {

// The whole run: settings, inputs, then every chromosome of the list in
// order. Returns when all are done; every fatal condition ends the process.
void hapsweep(const std::vector<std::string>& words, bool forwardReads = true);

}  // namespace hapsweep
