#include "inputs/htslib_reasons.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include <htslib/hts_log.h>

#include "common/escape.hpp"

namespace hapsweep {
namespace {

// The capture behind standard error. A line is held while it may still be
// one of htslib's (it starts with "[", a level letter and "::", or, right
// after one of htslib's, with a tab or nothing: the rest of its message; or
// it is a file name, ": " and the system's error text, as perror writes);
// any other line is passed on as its bytes come, so that a progress line
// ending in a carriage return shows at once.
struct Capture {
  std::mutex mutex;
  bool installed = false;
  std::string line;          // the start of a line that may be htslib's
  bool passing = false;      // the current line is not htslib's: its bytes pass on
  bool afterHtslib = false;  // the line before was htslib's
  bool keptError = false;    // ... and an error, kept in `reasons`
  std::string reasons;       // the kept error lines, joined by "; "
};

Capture& capture() {
  static Capture* shared = new Capture;  // never destroyed: standard error outlives every static
  return *shared;
}

void passOn(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written <= 0) return;  // nothing else can report it
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// Whether a line that starts with `start` may still be, or is, a log line.
bool mayBeLogLine(std::string_view start) {
  static constexpr std::string_view kShape = "[X::";
  for (size_t i = 0; i < start.size() && i < kShape.size(); ++i) {
    bool fits = i == 1 ? std::string_view("EWIDT").find(start[i]) != std::string_view::npos : start[i] == kShape[i];
    if (!fits) return false;
  }
  return true;
}

// htslib reports some failures of the system with perror: the file name, ": "
// and the system's error text. Whether `start` may still be such a line: a
// first word (no blank, quote or control byte) before the ": ".
bool mayBeSystemError(std::string_view start) {
  size_t colon = start.find(": ");
  std::string_view word = start.substr(0, colon);
  if (word.empty() && colon == 0) return false;
  for (char c : word) {
    if (c == ' ' || c == '\'' || c == '"' || c == '[' || static_cast<unsigned char>(c) < 32) return false;
  }
  return true;
}

bool isSystemError(std::string_view line) {
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos || !mayBeSystemError(line)) return false;
  std::string_view text = line.substr(colon + 2);
  for (int err = 1; err < 134; ++err) {
    if (text == std::strerror(err)) return true;
  }
  return false;
}

// htslib's tabix parser ends its error with a second line of its own,
// "The offending line was: ..."; it belongs to the reason.
bool mayBeOffendingLine(std::string_view start) {
  static constexpr std::string_view kStart = "The offending line was: ";
  const size_t n = std::min(start.size(), kStart.size());
  return start.substr(0, n) == kStart.substr(0, n);
}

bool isContinuation(const Capture& state, std::string_view start) {
  return state.afterHtslib && (start[0] == '\t' || start[0] == '\n' || (state.keptError && mayBeOffendingLine(start)));
}

void addReason(Capture& state, std::string_view reason, std::string_view separator) {
  while (!reason.empty() && (reason.front() == '\t' || reason.front() == ' ')) reason.remove_prefix(1);
  while (!reason.empty() && (reason.back() == ':' || reason.back() == ' ')) reason.remove_suffix(1);
  if (reason.empty()) return;
  if (!state.reasons.empty()) state.reasons += separator;
  state.reasons += escapeControlBytes(reason);
}

// A whole line of htslib's, without its line end.
void keepLine(Capture& state, std::string_view line) {
  if (!line.empty() && line[0] != '[' && line[0] != '\t') {
    addReason(state, line, "; ");
    state.keptError = true;
    return;
  }
  if (line.empty() || line[0] != '[') {
    if (state.keptError) addReason(state, line, ": ");
    return;
  }
  state.keptError = line.size() > 1 && line[1] == 'E';  // only errors explain a failure
  if (!state.keptError) return;
  size_t tagEnd = line.find("] ");
  std::string_view reason = tagEnd == std::string_view::npos ? line : line.substr(tagEnd + 2);
  // The thread pool's echo of the error that the block's own inflation
  // gave just before: the reason stays the same whoever inflated the block.
  if (reason.substr(0, 31) == "BGZF decode jobs returned error") return;
  addReason(state, reason, "; ");
}

ssize_t writeToStandardError(void*, const char* data, size_t size) {
  Capture& state = capture();
  std::lock_guard lock(state.mutex);
  std::string_view bytes(data, size);
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view piece = bytes.substr(0, take);
    bytes.remove_prefix(take);
    if (state.passing) {
      passOn(piece);
      state.passing = piece.back() != '\n';
      continue;
    }
    state.line.append(piece);
    const bool complete = state.line.back() == '\n';
    std::string_view text(state.line.data(), state.line.size() - (complete ? 1 : 0));
    const bool htslib = isContinuation(state, state.line) || mayBeLogLine(state.line);
    if (!htslib && !(complete ? isSystemError(text) : mayBeSystemError(text))) {
      passOn(state.line);
      state.passing = !complete;
      state.afterHtslib = state.keptError = false;
      state.line.clear();
    } else if (complete) {
      keepLine(state, text);
      state.afterHtslib = true;
      state.line.clear();
    }
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void captureHtslibReasons() {
  Capture& state = capture();
  if (state.installed) return;
  cookie_io_functions_t functions{nullptr, writeToStandardError, nullptr, nullptr};
  std::FILE* stream = fopencookie(nullptr, "w", functions);
  if (stream == nullptr) return;  // htslib's log then stays off
  std::setvbuf(stream, nullptr, _IONBF, 0);
  std::fflush(stderr);
  stderr = stream;
  state.installed = true;
  hts_set_log_level(HTS_LOG_ERROR);
}

std::string takeHtslibReason() {
  Capture& state = capture();
  std::lock_guard lock(state.mutex);
  std::string reasons;
  reasons.swap(state.reasons);
  return reasons;
}

void clearHtslibReason() { takeHtslibReason(); }

std::string withHtslibReason() {
  std::string reason = takeHtslibReason();
  return reason.empty() ? reason : ": " + reason;
}

}  // namespace hapsweep
