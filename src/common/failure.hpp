#pragma once

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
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

// `text` with "<program>: " before every line that does not start with it,
// so that a combined log shows which program wrote each line.
inline std::string withProgramName(std::string_view text, std::string_view program) {
  const std::string tag = std::string(program) + ": ";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    if (!line.starts_with(tag)) out += tag;
    out += line;
    at = end;
  }
  return out;
}

// What a program's entry does with a failure: standard output is flushed
// first, so lines already printed come before the message in a combined log;
// then the message, each of its lines starting with the program's name.
// Returns the exit status.
inline int reportFailure(const Failure& failure, std::string_view program) {
  std::fflush(stdout);
  std::string_view message = failure.message;
  while (message.ends_with('\n')) message.remove_suffix(1);
  const std::string text = withProgramName(message.empty() ? std::string_view("failed") : message, program);
  std::fprintf(stderr, "%s\n", text.c_str());
  return failure.status;
}

// A companion program's entry: runs `main` and turns whatever it throws, on
// its own thread or handed over from a worker, into one line and status 1.
// Memory that runs out, or a thread the system cannot start (which is the
// same want of memory for its stack), is "out of memory", as in hapsweep.
template <typename Main>
int runCompanion(const char* program, Main&& main) {
  const auto line = [program](const std::string& text) { return reportFailure(Failure{1, text}, program); };
  try {
    return main();
  } catch (const Failure& failure) {
    return reportFailure(failure, program);
  } catch (const std::bad_alloc&) {
    return line("out of memory");
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::resource_unavailable_try_again) return line("out of memory");
    return line(error.what());
  } catch (const std::exception& error) {
    return line(error.what());
  }
}

}  // namespace hapsweep
