/*
 * Adapts thread count and malloc settings to the process's address-space limit (RLIMIT_AS). One
 * test for that limit steers all three public functions: with a limit they ration threads and
 * arenas, without one they let malloc hold on to memory.
 */
#include "common/address_space.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace hapsweep {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMargin = 64 * kMiB;

bool limited(rlimit& limit) { return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY; }

// The bytes of address space the process maps now, from /proc/self/statm.
uint64_t mappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  // An unreadable count becomes the largest value, which makes threadsThatFit return 0 under a
  // limit.
  if (statm == nullptr) return UINT64_MAX;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : UINT64_MAX;
}

uint64_t stackBytes() {
  rlimit stack{};
  // An unlimited stack must not pass through: adding kMiB to RLIM_INFINITY would wrap to a tiny
  // divisor.
  if (getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur == 0) {
    return 8 * kMiB;
  }
  return stack.rlim_cur;
}

}  // namespace

int threadsThatFit(int wanted) {
  rlimit limit{};
  if (wanted <= 0 || !limited(limit)) return wanted;
  const uint64_t used = mappedBytes();
  // Comparing first keeps the unsigned subtraction from wrapping.
  if (used >= limit.rlim_cur || limit.rlim_cur - used < kMargin) return 0;
  // The pool's threads and the reader or writer thread of the file.
  const uint64_t fit = (limit.rlim_cur - used - kMargin) / (stackBytes() + kMiB);
  // With 200 MiB allowed, 100 used and 8 MiB stacks, fit is 36 / 9 = 4, so at most 3 are returned.
  // A fit of 0 would wrap in fit - 1.
  if (fit < 2) return 0;
  return static_cast<int>(std::min<uint64_t>(fit - 1, static_cast<uint64_t>(wanted)));
}

void reuseFreedMemory() {
  rlimit limit{};
  if (limited(limit)) return;
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * kMiB));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(1024 * kMiB));
  mallopt(M_TOP_PAD, static_cast<int>(64 * kMiB));
}

void keepOneArenaUnderALimit() {
  rlimit limit{};
  if (limited(limit)) mallopt(M_ARENA_MAX, 1);
}

}  // namespace hapsweep
