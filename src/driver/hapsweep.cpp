#include "driver/hapsweep.hpp"

#include <cerrno>
#include <cstdio>

#include "cli/run_settings.hpp"
#include "common/failure.hpp"
#include "driver/chromosome_check.hpp"
#include "driver/chromosome_sweep.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/htslib_reasons.hpp"
#include "inputs/variant_file.hpp"
#include "output/output_file.hpp"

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
    failWithErrno(errno != 0 ? errno : EIO);
  }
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
  VariantFile variants = openVariantFile(settings.vcf, static_cast<int>(opening.threads), pool.get());
  BarcodeTable barcodes = loadBarcodeTable(settings.barcodeFile);
  printLine("fetch given SNPs in " + std::to_string(cellCount(barcodes)) + "  single cells");
  sweepChromosomes(parsed.chromosomes, settings, {alignments, variants, barcodes}, workers);
  closeAlignmentFile(alignments);
  closeVariantFile(variants);
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
