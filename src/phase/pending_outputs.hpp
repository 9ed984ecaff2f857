#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hapsweep {

// Output files written under temporary names and given their own names
// only once everything is written, so a run that stops half way leaves no
// file that looks complete. Whatever was not committed is removed when the
// value goes.
struct PendingOutputs {
  std::vector<std::pair<std::string, std::string>> files;  // temporary name, final name
  bool committed = false;

  PendingOutputs() = default;
  PendingOutputs(const PendingOutputs&) = delete;
  PendingOutputs& operator=(const PendingOutputs&) = delete;
  ~PendingOutputs();
};

// Registers `finalPath` and gives the temporary name to write it under.
std::string pendingPath(PendingOutputs& pending, const std::string& finalPath);

// Renames every temporary file to its final name, in registration order.
// Throws Failure (status 1) when the system refuses.
void commitOutputs(PendingOutputs& pending);

}  // namespace hapsweep
