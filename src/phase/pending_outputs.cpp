/*
 * Registers outputs under a `.tmp` name and renames them on commit; until `committed` is set, the
 * destructor removes the temporary names.
 */
#include "phase/pending_outputs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.hpp"

namespace hapsweep {

PendingOutputs::~PendingOutputs() {
  if (committed) return;
  for (const auto& [temporary, final] : files) std::remove(temporary.c_str());
}

std::string pendingPath(PendingOutputs& pending, const std::string& finalPath) {
  // Keeps the final name's directory, because rename cannot move a file from one file system to
  // another.
  std::string temporary = finalPath + ".tmp";
  pending.files.emplace_back(temporary, finalPath);
  return temporary;
}

void commitOutputs(PendingOutputs& pending) {
  for (const auto& [temporary, final] : pending.files) {
    errno = 0;
    if (std::rename(temporary.c_str(), final.c_str()) != 0) {
      const int err = errno != 0 ? errno : EIO;
      fail(1, final + ": cannot write: " + std::strerror(err));
    }
  }
  pending.committed = true;
}

}  // namespace hapsweep
