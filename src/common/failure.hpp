#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <system_error>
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

// A companion program's entry: runs `main` and turns whatever it throws, on
// its own thread or handed over from a worker, into one line and status 1.
// Memory that runs out, or a thread the system cannot start (which is the
// same want of memory for its stack), is "out of memory", as in hapsweep.
template <typename Main>
int runCompanion(const char* program, Main&& main) {
  const auto line = [](const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  try {
    return main();
  } catch (const Failure& failure) {
    return reportFailure(failure);
  } catch (const std::bad_alloc&) {
    return line("out of memory");
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::resource_unavailable_try_again) return line("out of memory");
    return line(std::string(program) + ": " + error.what());
  } catch (const std::exception& error) {
    return line(std::string(program) + ": " + error.what());
  }
}

}  // namespace hapsweep
