#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output/run_manifest.hpp"

namespace hapsweep {

// The manifest <outPrefix>run.json of a run, read back; nothing when the
// prefix has none (a run of an older version). A manifest that cannot be
// read, is no JSON or lacks a field throws Failure (status 1) with one line
// naming the file and the problem.
std::optional<RunManifest> readRunManifest(const std::string& outPrefix);

// The manifest parsed from its text; `path` names it in a failure.
RunManifest parseRunManifest(const std::string& text, const std::string& path);

// The names of the run's finished chromosomes, each once, in run order.
std::vector<std::string> finishedChromosomes(const RunManifest& manifest);

// The chromosomes a companion reads when it is given no --chrom: every
// chromosome of the run, each once, in run order. One that did not finish
// throws Failure (status 1) with `program`'s line saying so.
std::vector<std::string> chromosomesOfRun(const RunManifest& manifest, const std::string& outPrefix,
                                          const std::string& program);

// Checks a barcode list given to a companion against the run's: its cell
// count and checksum. A list that differs throws Failure (status 1).
void checkBarcodesAgainstRun(const RunManifest& manifest, const std::string& barcodeFile, int64_t cells,
                             const std::string& program);

// The warning line (without its line end) for a model option that the user
// gave with a value other than the run's, or empty.
std::string optionDiffersWarning(const std::string& program, const std::string& option, double given, double run);

// One model option of a companion and the run's value of it.
struct RunModelOption {
  const char* option;  // "--cmPmb"
  double& value;
  bool given;          // on the companion's command line
  double run;          // the run's, from its manifest
};

// Each option not given takes the run's value; each given one that differs
// from it gets its warning line on standard error.
void takeRunModel(const std::vector<RunModelOption>& options, const std::string& program);

// What a companion needs of a run's prefix: its chromosomes (`chroms` when
// given, else every chromosome of the run), each finished by the run and
// with all five files there, and the barcode list (`barcodeFile` when
// given, checked to be the run's; else the run's). Without a manifest
// the chromosomes are those with five files under the prefix, and the
// barcode list must be given. Throws Failure (status 1) with `program`'s line.
struct RunInputs {
  std::optional<RunManifest> manifest;
  std::vector<std::string> chroms;
  std::string barcodeFile;
};
RunInputs resolveRunInputs(const std::string& outPrefix, const std::vector<std::string>& chroms,
                           const std::string& barcodeFile, const std::string& program);

}  // namespace hapsweep
