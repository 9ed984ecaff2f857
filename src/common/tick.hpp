/*
 * Prints the seconds since the previous call to stderr while HS_TICK is set.
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
inline void tick(const char* what) {
  // Initialised on the first call, which therefore reports about zero.
  static auto last = std::chrono::steady_clock::now();
  if (!std::getenv("HS_TICK")) return;
  auto now = std::chrono::steady_clock::now();
  std::fprintf(stderr, "TICK %-24s %.3f\n", what, std::chrono::duration<double>(now - last).count());
  last = now;
}
