#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hapsweep {

// The settings of one hapsweep-phase run, named after its options.
struct PhaseSettings {
  std::string outPrefix, barcodeFile, vcf, phasedVcf;  // the positional arguments; barcodeFile empty: the run's
  std::optional<std::string> oriented;                 // --oriented
  std::optional<std::string> runList;                  // --runs: lanes pooled; barcodeFile is then empty
  std::optional<std::string> sample;                   // --sample
  std::vector<std::string> chromosomes;                // --chrom; empty: those of the run
  int64_t threads = 0;                                 // 0: every core
  double thetaREF = 0.1, thetaALT = 0.9, cmPmb = 0.1;
  bool thetaREFGiven = false, thetaALTGiven = false, cmPmbGiven = false;  // on the command line
  double minLLR = 2.0, minLink = 3.0;
  double minHet = 0.99;
  int64_t minCells = 5, maxRounds = 40;
};

// What the command line asks for. When `run` is false, stdoutText goes to
// standard output, stderrText to standard error, and the program exits with
// exitStatus (help and version: 0; a command line that does not match the
// usage or a bad value: 1).
struct PhaseCommand {
  bool run = false;
  PhaseSettings settings;
  std::string stdoutText, stderrText;
  int exitStatus = 0;
};

// Parses the words after the program name. Never prints, never exits.
PhaseCommand parsePhaseCommand(const std::vector<std::string>& words);

// The help text of hapsweep-phase, ending with a line end.
std::string phaseHelpText();

// "hapsweep-phase <version> (htslib <version>)".
std::string phaseVersionLine();

}  // namespace hapsweep
