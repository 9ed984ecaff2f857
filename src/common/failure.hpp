#pragma once

#include <cstdio>
#include <string>
#include <string_view>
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

}  // namespace hapsweep
