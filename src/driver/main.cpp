#include <malloc.h>

#include <cstdio>
#include <new>

#include "common/failure.hpp"
#include "driver/hapsweep.hpp"

#ifdef HAPSWEEP_PER_QUERY_READS
constexpr bool kForwardReads = false;
#else
constexpr bool kForwardReads = true;
#endif

int main(int argc, char** argv) {
  // The reading threads allocate little and seldom (their buffers are kept
  // from segment to segment), and what they hand the counting thread is
  // freed there: in one arena that memory is reused by the counting, where
  // per-thread arenas would keep it apart and idle.
  mallopt(M_ARENA_MAX, 1);
  try {
    return hapsweep::hapsweep(std::vector<std::string>(argv + 1, argv + argc), kForwardReads);
  } catch (const hapsweep::Failure& failure) {
    return hapsweep::reportFailure(failure, "hapsweep");
  } catch (const std::bad_alloc&) {
    // On any thread: the reading thread hands its failures to this one.
    std::fflush(stdout);
    std::fputs("hapsweep: out of memory\n", stderr);
    return 1;
  }
}
