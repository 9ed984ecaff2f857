#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace hapsweep {

enum class StandardStream : uint8_t { out, err };

struct HeldText {
  StandardStream stream;
  std::string text;
};

// What a task wrote to standard output and standard error while it ran
// beside others, in the order written. It is written out once every task
// before it has written its own, so the log reads as that of one thread.
struct HeldOutput {
  std::vector<HeldText> texts;
};

namespace detail {
inline thread_local HeldOutput* heldOutput = nullptr;
}

// While it lives, what this thread writes through writeStandardOutput and
// writeStandardError goes to `held` instead of the streams.
struct HoldOutput {
  explicit HoldOutput(HeldOutput& held) : previous(detail::heldOutput) { detail::heldOutput = &held; }
  ~HoldOutput() { detail::heldOutput = previous; }
  HoldOutput(const HoldOutput&) = delete;
  HoldOutput& operator=(const HoldOutput&) = delete;
  HeldOutput* previous;
};

inline std::FILE* fileOf(StandardStream stream) { return stream == StandardStream::out ? stdout : stderr; }

inline void writeStream(StandardStream stream, std::string_view text) {
  if (HeldOutput* held = detail::heldOutput) {
    held->texts.push_back({stream, std::string(text)});
    return;
  }
  std::fwrite(text.data(), 1, text.size(), fileOf(stream));
}

// Progress and warning text of library code; a fatal condition is a Failure.
inline void writeStandardOutput(std::string_view text) { writeStream(StandardStream::out, text); }
inline void writeStandardError(std::string_view text) { writeStream(StandardStream::err, text); }

// Writes the held texts to their streams, one call each as they were made,
// so the streams' buffering is that of the run on one thread.
inline void releaseHeldOutput(HeldOutput& held) {
  for (const HeldText& piece : held.texts) {
    std::fwrite(piece.text.data(), 1, piece.text.size(), fileOf(piece.stream));
  }
  held.texts.clear();
}

}  // namespace hapsweep
