// The command-line parse on arbitrary words: the input is split at NUL
// bytes, the one byte that no command-line word can hold. Whatever the
// words, parseRunSettings must return an outcome (never crash, exit or
// throw), and a stopped run must carry exactly one message that ends with a
// line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) words.clear();

  hapsweep::ParseOutcome outcome = hapsweep::parseRunSettings(words);
  if (outcome.run) {
    // The progress lines are built from whatever the parse accepted.
    std::string lines = hapsweep::settingsLine(outcome.settings) + hapsweep::chromosomeLine(outcome.chromosomes);
    if (lines.find('\n') != std::string::npos) std::abort();  // escaped, one line each
    if (!outcome.stdoutText.empty() || !outcome.stderrText.empty()) std::abort();
    return 0;
  }
  const std::string& message = outcome.stdoutText.empty() ? outcome.stderrText : outcome.stdoutText;
  if (outcome.stdoutText.empty() == outcome.stderrText.empty()) std::abort();
  if (message.back() != '\n') std::abort();
  if (outcome.exitStatus != 0 && outcome.exitStatus != 1) std::abort();
  return 0;
}
