#pragma once

#include <cstdint>
#include <string>

namespace hapsweep {

// A progress line on standard error, rewritten in place while a chromosome
// streams; only when standard error is a terminal, so logs and scripts see
// nothing of it.
struct Progress {
  bool enabled = false;
  std::string chrom;
  int64_t snpsRead = 0;
  int64_t lastShown = 0;
};

Progress startProgress(const std::string& chrom);
void tickProgress(Progress& progress, int64_t pos, int64_t snpsAdmitted);
void endProgress(Progress& progress);

// Clears the progress line if one is shown, before other text is written
// to the terminal.
void clearProgressLine();

}  // namespace hapsweep
