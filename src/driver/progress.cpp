#include "driver/progress.hpp"

#include <cstdio>

#include <unistd.h>

namespace hapsweep {

namespace {
constexpr int64_t kSnpsPerUpdate = 4096;
}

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
  std::fprintf(stderr, "\r\033[K%s: %lld SNPs read, %lld admitted, at %lld", progress.chrom.c_str(),
               static_cast<long long>(progress.snpsRead), static_cast<long long>(snpsAdmitted),
               static_cast<long long>(pos));
}

void endProgress(Progress& progress) {
  if (progress.enabled && progress.lastShown > 0) std::fputs("\r\033[K", stderr);
}

}  // namespace hapsweep
