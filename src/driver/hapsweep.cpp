#include "driver/hapsweep.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>

#include "cli/chromosome_list.hpp"
#include "cli/run_settings.hpp"
#include "common/failure.hpp"
#include "driver/chromosome_check.hpp"
#include "driver/chromosome_sweep.hpp"
#include "driver/mismatch_check.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/htslib_reasons.hpp"
#include "inputs/variant_file.hpp"
#include "output/output_file.hpp"
#include "output/run_manifest.hpp"
#include "runfiles/run_manifest.hpp"

namespace hapsweep {
namespace {

void requireHtslib110() {
  std::string version = hts_version();
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2 && (major > 1 || (major == 1 && minor >= 10))) {
    return;
  }
  fail(1, "htslib " + version + " found; hapsweep needs htslib 1.10 or later");
}

// The help text, usage section or bad value of a command line that does not
// run; gives its exit status.
int printStop(const ParseOutcome& outcome) {
  std::fwrite(outcome.stdoutText.data(), 1, outcome.stdoutText.size(), stdout);
  std::fflush(stdout);
  std::fwrite(outcome.stderrText.data(), 1, outcome.stderrText.size(), stderr);
  return outcome.exitStatus;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

AlignmentFile openAlignmentsOrExit(const RunSettings& settings, bool forwardReads, htsThreadPool* pool) {
  auto alignments = openAlignmentFile(settings.bam, static_cast<int>(settings.threads), pool);
  if (!alignments) fail(1, "couldn't open input bam");
  alignments->forwardReads = forwardReads;
  return std::move(*alignments);
}

// The one pool of decompression threads of a run that sweeps one
// chromosome at a time, shared by the alignment and the variant file; none
// for --threads 0 or below. When the system refuses it, each file sets up
// threads of its own as it opens, and reports a failure there.
struct DecompressionPool {
  HtsThreadPool threads;
  htsThreadPool shared{nullptr, 0};
  htsThreadPool* get() { return shared.pool != nullptr ? &shared : nullptr; }
};

void startDecompressionPool(DecompressionPool& pool, int64_t threads) {
  if (threads <= 0) return;
  pool.threads.reset(hts_tpool_init(static_cast<int>(threads)));
  pool.shared.pool = pool.threads.get();
}

// The run's own threads for inflating and walking BAM blocks: --threads N
// of them, shared by every chromosome worker's handle.
void shareReadPool(AlignmentFile& alignments, ReadPool& pool, int64_t threads) {
  if (!alignments.own || threads <= 0) return;
  if (startReadPool(pool, static_cast<size_t>(threads)) > 0) alignments.pool = &pool;
}

void flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    failWithErrno(errno != 0 ? errno : EIO, "standard output");
  }
}

// The manifest as the run starts: what it was given. Its chromosomes are
// the list's places, none finished yet.
RunManifest startManifest(const std::vector<std::string>& words, const ParseOutcome& parsed) {
  const RunSettings& s = parsed.settings;
  RunManifest m;
  m.version = HAPSWEEP_VERSION;
  m.htslib = hts_version();
  m.commandLine.push_back("hapsweep");
  m.commandLine.insert(m.commandLine.end(), words.begin(), words.end());
  m.settings = ManifestSettings{s.threads,  s.minMAPQ,  s.baseq, s.minDP, s.maxDP,  s.minTotalDP, s.maxTotalDP,
                                s.thetaREF, s.thetaALT, s.cmPmb, s.chrName, parsed.chromosomes, s.sample};
  m.bam = describeInput(s.bam);
  m.vcf = describeInput(s.vcf);
  m.barcodes = describeInput(s.barcodeFile);
  for (const std::string& name : parsed.chromosomes) m.chromosomes.push_back(ChromosomeCounts{name});
  return m;
}

void takeTallies(RunManifest& manifest, const std::vector<PlaceTally>& tallies) {
  for (size_t i = 0; i < tallies.size() && i < manifest.chromosomes.size(); ++i) {
    manifest.chromosomes[i] = tallies[i].counts;
  }
}

// Writes the manifest. A run of other chromosomes of the same inputs and
// settings on the same prefix (one cluster job per chromosome) left its
// chromosomes in the manifest there: they are kept, so that the manifest
// describes every chromosome under the prefix.
void writeManifest(const std::string& outPrefix, RunManifest& manifest) {
  ManifestLock lock;
  lockManifestFolder(lock, outPrefix);
  std::optional<RunManifest> earlier;
  try {
    earlier = readRunManifest(outPrefix);
  } catch (const Failure&) {
    // A damaged or foreign manifest is replaced.
  }
  if (earlier && sameRunSetup(*earlier, manifest)) keepEarlierChromosomes(manifest, *earlier);
  writeRunManifest(outPrefix, manifest);
}

// A run that fails still leaves its manifest, saying so and which
// chromosomes it finished; the failure that ended it is what is reported,
// also when the manifest cannot be written.
void writeFailedManifest(const std::string& outPrefix, RunManifest& manifest, const std::vector<PlaceTally>& tallies,
                         const std::string& failure) {
  takeTallies(manifest, tallies);
  manifest.status = "failed";
  std::string_view line = failure;
  while (line.ends_with('\n')) line.remove_suffix(1);
  manifest.failure = withProgramName(line, "hapsweep");
  try {
    writeManifest(outPrefix, manifest);
  } catch (const Failure&) {
  }
}

// The list the run would sweep without --chrom, for the contigs it leaves out.
std::vector<std::string> defaultListOf(const ParseOutcome& parsed) {
  return chromosomeList(std::nullopt, parsed.chrNameGiven);
}

void sweepRun(const ParseOutcome& parsed, bool forwardReads, RunManifest& manifest, std::vector<PlaceTally>& tallies) {
  const RunSettings& settings = parsed.settings;
  // Several chromosome workers inflate their own blocks: handing blocks
  // to a shared pool costs more than it saves once N workers are busy.
  const size_t workers = chromosomeWorkers(parsed.chromosomes, settings);
  RunSettings opening = settings;
  if (workers > 1) opening.threads = 0;
  // Outlive every handle that decompresses on them.
  DecompressionPool pool;
  startDecompressionPool(pool, opening.threads);
  ReadPool readPool;
  AlignmentFile alignments = openAlignmentsOrExit(opening, forwardReads, pool.get());
  shareReadPool(alignments, readPool, settings.threads);
  warnMissingChromosomes(parsed, alignments);
  warnStaleIndexes(settings);
  VariantFile variants = openVariantFile(settings.vcf, static_cast<int>(opening.threads), pool.get());
  if (settings.sample) selectSample(variants, *settings.sample);
  BarcodeTable barcodes = loadBarcodeTable(settings.barcodeFile);
  manifest.cells = cellCount(barcodes);
  manifest.checksum = fileChecksum(settings.barcodeFile);
  printLine("fetch given SNPs in " + std::to_string(cellCount(barcodes)) + "  single cells");
  sweepChromosomes(parsed.chromosomes, settings, {alignments, variants, barcodes}, workers, tallies);
  MismatchFacts facts;
  facts.places = tallies;
  facts.sampleGiven = settings.sample.has_value();
  facts.barcodeFile = settings.barcodeFile;
  warnMismatches(facts, alignments, variants, barcodes, defaultListOf(parsed), parsed.chromGiven);
  closeAlignmentFile(alignments);
  closeVariantFile(variants);
}

}  // namespace

int hapsweep(const std::vector<std::string>& words, bool forwardReads) {
  captureHtslibReasons();  // every failure is our own one line, with htslib's reason in it
  requireHtslib110();
  ParseOutcome parsed = parseRunSettings(words);
  if (!parsed.run) return printStop(parsed);
  const RunSettings& settings = parsed.settings;
  printLine(settingsLine(settings));
  printLine(chromosomeLine(parsed.chromosomes));
  RunManifest manifest = startManifest(words, parsed);
  std::vector<PlaceTally> tallies;
  try {
    sweepRun(parsed, forwardReads, manifest, tallies);
  } catch (const Failure& failure) {
    writeFailedManifest(settings.outPrefix, manifest, tallies, failure.message);
    throw;
  } catch (const std::bad_alloc&) {
    writeFailedManifest(settings.outPrefix, manifest, tallies, "out of memory");
    throw;
  }
  takeTallies(manifest, tallies);
  manifest.status = "finished";
  writeManifest(settings.outPrefix, manifest);
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
