#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace hapsweep {

// A condition that ends the program: its exit status and the one line that
// reports it on standard error. Every stage throws it where the failure is
// found; only a program's entry catches it, prints the line and exits, so
// stages can run side by side and companion programs reuse them.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] inline void fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

// What a program's entry does with a failure: standard output is flushed
// first, so lines already printed come before the message in a combined log;
// then the one line. Returns the exit status.
inline int reportFailure(const Failure& failure) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", failure.message.c_str());
  return failure.status;
}

}  // namespace hapsweep
