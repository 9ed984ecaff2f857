#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hapsweep {

// The run settings: one value per option and positional argument,
// named after the option. Filled once by parseRunSettings, read-only after.
struct RunSettings {
  std::string bam, vcf, barcodeFile, outPrefix;  // <BAM> <VCF> <barcodeFile> <out_prefix>
  int64_t threads = 4, minMAPQ = 20, baseq = 13, minDP = 1, maxDP = 10, maxTotalDP = 30, minTotalDP = 10;
  double thetaREF = 0.1, thetaALT = 0.9, cmPmb = 0.1;
  std::optional<std::string> sample;   // --sample: keep only the SNPs where it is heterozygous
  std::optional<std::string> chrName;  // the text given to --chrName
};

// What the command line asks for. When `run` is false the driver writes
// stdoutText to standard output and stderrText to standard error (each
// exactly as given, already ending with its line end) and exits with
// exitStatus:
//   help (-h, --help)                stdout help text                 status 0
//   --version as the only word       stdout version line              status 0
//   command line not matching usage  stderr usage section             status 1
//   value that does not convert      stderr "invalid integer: x\n"   status 1
//                                    or "invalid float: x\n"
// When `run` is true, settings and chromosomes are filled and the texts are
// empty.
struct ParseOutcome {
  bool run = false;
  RunSettings settings;
  std::vector<std::string> chromosomes;
  bool chromGiven = false;    // the list came from --chrom
  bool chrNameGiven = false;  // --chrName was given (the default list then has "chr")
  std::string stdoutText, stderrText;
  int exitStatus = 0;
};

// The words with each dash form that the usage text lists (-MQ, -chrName,
// -thetaREF=0.2, ...) written as its long option; a word that stands as an
// option's value, or follows "--", stays as it is.
std::vector<std::string> withLongDashForms(const std::vector<std::string>& words);

// Parses the command-line words (without the program name) against the
// usage text. Never exits and never prints: every outcome is returned.
ParseOutcome parseRunSettings(const std::vector<std::string>& words);

// The settings progress line, "min mapq 20 min base qual 13" (no line end).
std::string settingsLine(const RunSettings& settings);

// The chromosome progress line, @["1", "2"] with every name quoted and
// escaped (no line end).
std::string chromosomeLine(const std::vector<std::string>& names);

}  // namespace hapsweep
