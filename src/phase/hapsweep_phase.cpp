/*
 * Phases a donor's SNPs chromosome by chromosome and writes the phased VCF with block, summary and
 * site reports beside it. hapsweepPhase settles the settings first, since the run source,
 * chromosome list and model parameters all derive from them, then runs a pipeline: one task reads
 * the next chromosome while the calling thread phases the current one, and a writer task follows
 * behind. The writer shares the `phases` vector with the calling thread, and a promise per
 * chromosome tells it when an element is final. Files are renamed only after the writer and the
 * three reports have finished.
 */
#include "phase/hapsweep_phase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <htslib/hts.h>

#include "common/address_space.hpp"
#include "common/failure.hpp"
#include "common/replaced_outputs.hpp"
#include "inputs/barcode_table.hpp"
#include "output/output_file.hpp"
#include "phase/phase_chromosome.hpp"
#include "phase/phase_report.hpp"
#include "phase/phase_settings.hpp"
#include "phase/phased_vcf.hpp"
#include "runfiles/pooled_runs.hpp"
#include "runfiles/run_files.hpp"
#include "runfiles/run_manifest.hpp"

namespace hapsweep {
namespace {

void printLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

void flushStandardOutput() {
  // Cleared first, so that a failed flush that sets no errno is reported as EIO and not as some
  // earlier, unrelated error.
  errno = 0;
  if (std::fflush(stdout) != 0) {
    const int err = errno != 0 ? errno : EIO;
    fail(1, std::string("standard output: ") + std::strerror(err));
  }
}

std::string joinedCommand(const std::vector<std::string>& words) {
  std::string line = "hapsweep-phase";
  for (const std::string& word : words) line += " " + word;
  return line;
}

// The run under <out_prefix>, or the lanes of --runs, pooled into one run.
RunSource runSourceOf(const PhaseSettings& settings) {
  RunSource source;
  if (settings.runList) {
    std::vector<RunLane> lanes = readRunList(*settings.runList, "hapsweep-phase");
    const PooledCells cells = poolLaneCells(lanes, "hapsweep-phase");
    source = pooledRunSource(std::move(lanes), cells);
  } else {
    source.cells = cellCount(loadBarcodeTable(settings.barcodeFile));
  }
  source.prefix = settings.outPrefix;
  return source;
}

// The chromosomes given, the lanes' common ones, or those of the run
// (`found`: its manifest's, or every set under the prefix).
std::vector<std::string> chromosomesToPhase(const std::vector<std::string>& found, const PhaseSettings& settings,
                                            const RunSource& source) {
  // With lanes `found` is empty, because the caller looks up no run under the prefix for them;
  // chromosomes named on the command line win over the lanes' common ones.
  if (!source.lanes.empty()) {
    if (!settings.chromosomes.empty()) return settings.chromosomes;
    return chromosomesOfLanes(source.lanes, "hapsweep-phase");
  }
  std::vector<std::string> chroms = found;
  if (chroms.empty()) {
    fail(1, "no run under the prefix '" + settings.outPrefix +
                "': no <prefix><chrom>_snpAnnot.txt with its four other files");
  }
  return chroms;
}

PhaseParams phaseParams(const PhaseSettings& s) {
  PhaseParams params;
  params.model = ModelParams{s.thetaREF, s.thetaALT, s.cmPmb, {}};
  tabulateEmissions(params.model);
  params.minSnpLlr = s.minLLR;
  params.minLinkLlr = s.minLink;
  params.minHetPosterior = s.minHet;
  params.minCells = s.minCells;
  params.maxIterations = s.maxRounds;
  // Zero threads means one per hardware thread; hardware_concurrency may itself return 0 when the
  // count is unknown, and max turns that into 1.
  params.threads = s.threads > 0 ? static_cast<size_t>(s.threads)
                                 : std::max<size_t>(1, std::thread::hardware_concurrency());
  return params;
}

// Starts `task` on a thread of its own, or, when the system cannot start
// one, leaves it to run when its result is asked for.
template <typename Task>
auto startOrDefer(Task task) {
  try {
    // `task` is passed as a copy, not moved, so that it is still whole for the deferred attempt if
    // no thread can be started.
    return std::async(std::launch::async, task);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, task);
  }
}

}  // namespace

int hapsweepPhase(const std::vector<std::string>& words) {
  keepOneArenaUnderALimit();
  hts_set_log_level(HTS_LOG_OFF);  // every failure is reported by our own one line
  const PhaseCommand command = parsePhaseCommand(words);
  if (!command.run) {
    std::fwrite(command.stdoutText.data(), 1, command.stdoutText.size(), stdout);
    std::fflush(stdout);
    std::fwrite(command.stderrText.data(), 1, command.stderrText.size(), stderr);
    return command.exitStatus;
  }
  PhaseSettings settings = command.settings;
  RunInputs runInputs;
  // Pooled lanes name their own barcode lists; a single run may have a manifest.
  if (!settings.runList) {
    runInputs = resolveRunInputs(settings.outPrefix, settings.chromosomes, settings.barcodeFile, "hapsweep-phase");
    settings.barcodeFile = runInputs.barcodeFile;
  }
  if (runInputs.manifest) {
    const ManifestSettings& m = runInputs.manifest->settings;
    takeRunModel({{"--thetaREF", settings.thetaREF, settings.thetaREFGiven, m.thetaREF},
                  {"--thetaALT", settings.thetaALT, settings.thetaALTGiven, m.thetaALT},
                  {"--cmPmb", settings.cmPmb, settings.cmPmbGiven, m.cmPmb}},
                 "hapsweep-phase");
    // Tested after the manifest is applied, as the pair may now mix a given value with a manifest
    // one: --thetaREF 0.4 against a manifest thetaALT of 0.3 stops here. The negated form also
    // refuses equal values and NaN.
    if (!(settings.thetaREF < settings.thetaALT)) fail(1, "--thetaREF must be below --thetaALT");
  }
  const RunSource source = runSourceOf(settings);
  const std::vector<std::string> chroms = chromosomesToPhase(runInputs.chroms, settings, source);
  const PhaseParams params = phaseParams(settings);
  PhasedVcfRequest request;
  request.vcf = settings.vcf;
  request.sample = settings.sample;
  request.runPrefix = settings.outPrefix;
  request.commandLine = joinedCommand(words);
  request.version = phaseVersionLine();
  request.threads = static_cast<int>(std::min<size_t>(params.threads, 64));
  checkVcfInput(request);

  // Every output is written under a temporary name and all take their
  // names together at the end, or none does.
  ReplacedOutputs outputs("hapsweep-phase");
  const size_t blocksFile = stageOutput(outputs, settings.outPrefix + "phase_blocks.tsv");
  const size_t summaryFile = stageOutput(outputs, settings.outPrefix + "phase_summary.txt");
  const size_t sitesFile = stageOutput(outputs, settings.outPrefix + "phase_sites.tsv");
  const auto vcfTarget = [&](const std::string& vcf) {
    const size_t data = stageOutput(outputs, vcf), index = stageOutput(outputs, vcf + ".tbi");
    return VcfTarget{writableName(outputs, data), writableName(outputs, index), vcf, vcf + ".tbi"};
  };
  request.phased = vcfTarget(settings.phasedVcf);
  if (settings.oriented) request.oriented = vcfTarget(*settings.oriented);

  // Three things overlap: the next chromosome's files are read while one is
  // phased, and the VCF is written up to the chromosome being phased.
  std::vector<ChromosomePhase> phases(chroms.size());
  std::vector<std::promise<void>> phased(chroms.size());
  std::vector<std::shared_future<void>> known;
  // Shared futures, because get() on a plain one works only once and the writer may ask for the
  // same chromosome again.
  for (std::promise<void>& promise : phased) known.push_back(promise.get_future().share());
  std::future<PhasedVcfCounts> writer = startOrDefer([&] {
    return writePhasedVcfs(request, chroms, [&](size_t i) -> const ChromosomePhase& {
      // Blocks until chromosome i is phased, or rethrows the error that stopped the phasing. A
      // deferred writer does not block on success: it runs inside writer.get(), when every promise
      // is already set.
      known[i].get();
      return phases[i];
    });
  });
  const auto readRun = [&](size_t i) {
    return startOrDefer([&source, &chroms, i] { return readRunOf(source, chroms[i]); });
  };
  size_t done = 0;
  try {
    std::future<ChromosomeRun> next = readRun(0);
    while (done < chroms.size()) {
      const size_t i = done;
      ChromosomeRun run = next.get();
      // Started only once the previous read has been taken, so at most two chromosomes' runs are
      // held at a time.
      if (i + 1 < chroms.size()) next = readRun(i + 1);
      phases[i] = phaseChromosome(run, params);
      phased[i].set_value();
      // Raised directly after set_value, so that an exception from the reporting below does not
      // make the handler set this promise a second time, which would throw.
      ++done;
      printLine(stdout, phaseProgressLine(phases[i]));
      if (!phases[i].unphasedReason.empty()) {
        std::fflush(stdout);
        printLine(stderr, "hapsweep-phase: " + chroms[i] + " left unphased: " + phases[i].unphasedReason);
      }
      for (const std::string& warning : phaseWarnings(phases[i])) {
        std::fflush(stdout);
        printLine(stderr, "hapsweep-phase: warning: " + warning);
      }
    }
  } catch (...) {
    // Without this the writer would wait forever for chromosomes that never come. With three
    // chromosomes and a failure in the second, done is 1, so promises 1 and 2 receive the
    // exception. Using wait() and not get() keeps the original exception as the one rethrown.
    for (size_t i = done; i < chroms.size(); ++i) phased[i].set_exception(std::current_exception());
    writer.wait();
    throw;
  }
  // A writer failure surfaces here, before the reports are written and before any file is renamed.
  const PhasedVcfCounts counts = writer.get();
  const auto staged = [&](size_t file) {
    return adoptOutputFile(outputs.files[file].finalPath, takeDescriptor(outputs, file));
  };
  writePhaseBlocks(staged(blocksFile), phases);
  writePhaseSummary(staged(summaryFile), phases);
  writePhaseSites(staged(sitesFile), phases);
  replaceOutputs(outputs);
  printLine(stdout, settings.phasedVcf + ": " + std::to_string(counts.records) + " records, " +
                        std::to_string(counts.phasedRecords) + " phased");
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
