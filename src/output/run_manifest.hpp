#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hapsweep {

// One input file of a run as the manifest records it.
struct ManifestInput {
  std::string path;   // absolute
  int64_t size = 0;   // bytes; 0 when the file could not be looked at
  int64_t mtime = 0;  // seconds since the epoch
};

// The counts of one place of the run's chromosome list.
struct ChromosomeCounts {
  std::string name;
  bool finished = false;           // its five files were completed
  int64_t snpRecords = 0;          // records read from the variant file
  int64_t rows = 0;                // SNP rows kept
  int64_t droppedMinTotalDP = 0;   // SNPs whose depth over all cells lies below --minTotalDP
  int64_t droppedMaxTotalDP = 0;   // ... above --maxTotalDP
  int64_t cellsWithEntries = 0;    // cells with at least one count entry
  int64_t entries = 0;             // count entries
};

// The settings that applied to a run, named after their options.
struct ManifestSettings {
  int64_t threads = 4, minMAPQ = 20, baseq = 13, minDP = 1, maxDP = 10, minTotalDP = 10, maxTotalDP = 30;
  double thetaREF = 0.1, thetaALT = 0.9, cmPmb = 0.1;
  std::optional<std::string> chrName;  // the text given to --chrName
  std::vector<std::string> chrom;      // the run's chromosome list
  std::optional<std::string> sample;   // --sample
};

// <out_prefix>run.json: what a run of hapsweep was given and what it made
// of each chromosome, so that companions need only the prefix.
struct RunManifest {
  std::string format = "hapsweep-run 1";
  std::string program = "hapsweep";
  std::string version, htslib;
  std::vector<std::string> commandLine;  // the program's name first
  std::string status = "running";        // "finished" or "failed" once written
  std::optional<std::string> failure;    // the failure's one line
  ManifestSettings settings;
  ManifestInput bam, vcf, barcodes;
  int64_t cells = 0;     // the barcode list's cell count
  std::string checksum;  // "fnv1a64:" and 16 hex digits over the list's raw bytes
  std::vector<ChromosomeCounts> chromosomes;  // in run order
};

// The manifest's path for a run prefix.
inline std::string manifestPath(const std::string& outPrefix) { return outPrefix + "run.json"; }

// Path (made absolute), size and modification time of an input.
ManifestInput describeInput(const std::string& path);

// "fnv1a64:<16 hex>" over the raw bytes of `path`; empty when it is no
// regular file (a pipe cannot be read again) or cannot be read.
std::string fileChecksum(const std::string& path);

// The manifest as JSON text (one object, ending with a line end).
std::string manifestJson(const RunManifest& manifest);

// An exclusive advisory lock (flock) on the folder of a run prefix, held
// while a manifest there is read and replaced, so that runs of single
// chromosomes on one prefix (one cluster job each) merge their manifests.
// Without a folder that can be locked it holds nothing.
struct ManifestLock {
  int fd = -1;
  ManifestLock() = default;
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;
  ~ManifestLock();
};
void lockManifestFolder(ManifestLock& lock, const std::string& outPrefix);

// Whether `a` and `b` are runs of the same inputs and settings, so that
// their chromosomes belong in one manifest (the chromosome list, the
// thread count and the command line may differ).
bool sameRunSetup(const RunManifest& a, const RunManifest& b);

// `manifest` with the chromosomes of `earlier` that it does not sweep
// itself put before its own, in their order.
void keepEarlierChromosomes(RunManifest& manifest, const RunManifest& earlier);

// Writes the manifest under a temporary name beside its place and renames
// it into place once it is complete. A refusal of the system throws Failure
// (status 1) and leaves no temporary file behind.
void writeRunManifest(const std::string& outPrefix, const RunManifest& manifest);

}  // namespace hapsweep
