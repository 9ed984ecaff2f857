#include "driver/hapsweep.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/run_settings.hpp"
#include "counting/admit_snp.hpp"
#include "common/failure.hpp"
#include "driver/chromosome_check.hpp"
#include "driver/progress.hpp"
#include "hmm/decoded_states.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"
#include "inputs/variant_file.hpp"
#include "output/output_set.hpp"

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

AlignmentFile openAlignmentsOrExit(const RunSettings& settings, bool forwardReads) {
  auto alignments = openAlignmentFile(settings.bam, static_cast<int>(settings.threads));
  if (!alignments) fail(1, "couldn't open input bam");
  alignments->forwardReads = forwardReads;
  return std::move(*alignments);
}

void sweepChromosome(const std::string& chrom, const RunSettings& settings, AlignmentFile& alignments,
                     VariantFile& variants, const BarcodeTable& barcodes) {
  std::vector<SpermViNodes> cellChains(barcodes.barcodes.size());
  OutputSet output = openOutputSet(settings.outPrefix, chrom);
  ModelParams model{settings.thetaREF, settings.thetaALT, settings.cmPmb, {}};
  tabulateEmissions(model);
  ChromosomeContext context{chrom,
                            alignments,
                            barcodes,
                            {settings.minMAPQ, settings.baseq, settings.minTotalDP, settings.maxTotalDP},
                            settings.minDP,
                            settings.maxDP,
                            model,
                            output,
                            cellChains,
                            {}};
  restartReads(alignments);
  Progress progress = startProgress(chrom);
  querySnps(variants, chrom, [&](const bcf1_t& record) {
    admitSnp(record, context);
    tickProgress(progress, record.pos + 1, output.snpRowCount);
  });
  endProgress(progress);
  writeDecodedStates(cellChains, model, output.vi, output.viSegInfo);
  closeOutputSet(output, cellCount(barcodes));
}

void flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) {
    int err = errno != 0 ? errno : EIO;
    fail(1, "errno: " + std::to_string(err) + " `" + std::strerror(err) + "`");
  }
}

}  // namespace

int hapsweep(const std::vector<std::string>& words, bool forwardReads) {
  hts_set_log_level(HTS_LOG_OFF);  // every failure is reported by our own one line
  requireHtslib110();
  ParseOutcome parsed = parseRunSettings(words);
  if (!parsed.run) return printStop(parsed);
  const RunSettings& settings = parsed.settings;
  printLine(settingsLine(settings));
  printLine(chromosomeLine(parsed.chromosomes));
  AlignmentFile alignments = openAlignmentsOrExit(settings, forwardReads);
  warnMissingChromosomes(parsed, alignments);
  VariantFile variants = openVariantFile(settings.vcf, static_cast<int>(settings.threads));
  BarcodeTable barcodes = loadBarcodeTable(settings.barcodeFile);
  printLine("fetch given SNPs in " + std::to_string(cellCount(barcodes)) + "  single cells");
  for (const std::string& chrom : parsed.chromosomes) {
    sweepChromosome(chrom, settings, alignments, variants, barcodes);
  }
  closeAlignmentFile(alignments);
  closeVariantFile(variants);
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
