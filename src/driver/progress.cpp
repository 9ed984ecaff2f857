#include "driver/progress.hpp"

#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace hapsweep {

namespace {
constexpr int64_t kSnpsPerUpdate = 4096;

// The terminal has one progress line, whichever chromosome worker rewrites
// it; each rewrite is whole under the lock, so lines never interleave.
std::mutex lineMutex;
bool lineShown = false;  // guarded by lineMutex

void clearLineLocked() {
  if (!lineShown) return;
  std::fputs("\r\033[K", stderr);
  lineShown = false;
}
}  // namespace

Progress startProgress(const std::string& chrom) {
  Progress progress;
  progress.enabled = isatty(STDERR_FILENO) == 1;
  progress.chrom = chrom;
  return progress;
}

void tickProgress(Progress& progress, int64_t pos, int64_t snpsAdmitted) {
  ++progress.snpsRead;
  if (!progress.enabled || progress.snpsRead - progress.lastShown < kSnpsPerUpdate) return;
  progress.lastShown = progress.snpsRead;
  std::lock_guard lock(lineMutex);
  std::fprintf(stderr, "\r\033[Khapsweep: %s: %lld SNPs read, %lld admitted, at %lld", progress.chrom.c_str(),
               static_cast<long long>(progress.snpsRead), static_cast<long long>(snpsAdmitted),
               static_cast<long long>(pos));
  lineShown = true;
}

void endProgress(Progress& progress) {
  if (!progress.enabled || progress.lastShown == 0) return;
  std::lock_guard lock(lineMutex);
  clearLineLocked();
}

void clearProgressLine() {
  std::lock_guard lock(lineMutex);
  clearLineLocked();
}

}  // namespace hapsweep
