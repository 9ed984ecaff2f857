#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hapsweep {

// What hapsweep-panel is asked for, read-only once parsed.
struct PanelSettings {
  std::string vcf, out;                 // <VCF> <out.vcf.gz>
  std::optional<std::string> parentA;   // --parents A,B: the F1 panel
  std::optional<std::string> parentB;
  std::optional<std::string> donor;     // --donor S: S's heterozygous sites
  std::optional<double> minQual;        // --min-qual
  bool passOnly = false;                // --pass-only
  int64_t threads = 0;                  // --threads: compression threads
  std::vector<std::string> words;       // the command line, for the header
};

// What the command line asks for: a panel, or a text to print and a status.
struct PanelCommand {
  std::optional<PanelSettings> settings;
  std::string out, err;
  int status = 0;
};

PanelCommand parsePanelCommand(const std::vector<std::string>& words);

// The records read and what became of them.
struct PanelCounts {
  int64_t read = 0, kept = 0, swapped = 0;
  int64_t notSnp = 0, lowQual = 0, notPass = 0, missing = 0, notHomozygous = 0, sameAllele = 0,
          notHeterozygous = 0;
};

// Reads the VCF/BCF once and writes the panel, bgzipped with its tabix
// index, under temporary names renamed into place once both are complete.
// Any failure throws Failure (status 1) and leaves no output behind.
PanelCounts writePanel(const PanelSettings& settings);

// The counts line for standard error (without its line end).
std::string panelCountsLine(const PanelSettings& settings, const PanelCounts& counts);

// The whole program: parse, write, report. Returns the exit status.
int hapsweepPanel(const std::vector<std::string>& words);

}  // namespace hapsweep
