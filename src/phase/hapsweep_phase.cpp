#include "phase/hapsweep_phase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <htslib/hts.h>

#include "common/failure.hpp"
#include "inputs/barcode_table.hpp"
#include "phase/pending_outputs.hpp"
#include "phase/phase_chromosome.hpp"
#include "phase/phase_report.hpp"
#include "phase/phase_settings.hpp"
#include "phase/phased_vcf.hpp"
#include "runfiles/pooled_runs.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {
namespace {

void printLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

void flushStandardOutput() {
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

std::vector<std::string> chromosomesToPhase(const PhaseSettings& settings, const RunSource& source) {
  if (!settings.chromosomes.empty()) return settings.chromosomes;
  if (!source.lanes.empty()) return chromosomesOfLanes(source.lanes, "hapsweep-phase");
  std::vector<std::string> chroms = chromosomesUnderPrefix(settings.outPrefix);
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
  params.minCells = s.minCells;
  params.maxIterations = s.maxRounds;
  params.threads = s.threads > 0 ? static_cast<size_t>(s.threads)
                                 : std::max<size_t>(1, std::thread::hardware_concurrency());
  return params;
}

}  // namespace

int hapsweepPhase(const std::vector<std::string>& words) {
  hts_set_log_level(HTS_LOG_OFF);  // every failure is reported by our own one line
  const PhaseCommand command = parsePhaseCommand(words);
  if (!command.run) {
    std::fwrite(command.stdoutText.data(), 1, command.stdoutText.size(), stdout);
    std::fflush(stdout);
    std::fwrite(command.stderrText.data(), 1, command.stderrText.size(), stderr);
    return command.exitStatus;
  }
  const PhaseSettings& settings = command.settings;
  const RunSource source = runSourceOf(settings);
  const std::vector<std::string> chroms = chromosomesToPhase(settings, source);
  const PhaseParams params = phaseParams(settings);
  PhasedVcfRequest request;
  request.vcf = settings.vcf;
  request.sample = settings.sample;
  request.runPrefix = settings.outPrefix;
  request.commandLine = joinedCommand(words);
  request.version = phaseVersionLine();
  request.threads = static_cast<int>(std::min<size_t>(params.threads, 64));
  checkVcfInput(request);

  PendingOutputs pending;
  const std::string blocksPath = pendingPath(pending, settings.outPrefix + "phase_blocks.tsv");
  const std::string summaryPath = pendingPath(pending, settings.outPrefix + "phase_summary.txt");
  request.phased.path = pendingPath(pending, settings.phasedVcf);
  request.phased.indexPath = pendingPath(pending, settings.phasedVcf + ".tbi");
  if (settings.oriented) {
    request.oriented = VcfTarget{pendingPath(pending, *settings.oriented),
                                 pendingPath(pending, *settings.oriented + ".tbi")};
  }

  // Three things overlap: the next chromosome's files are read while one is
  // phased, and the VCF is written up to the chromosome being phased.
  std::vector<ChromosomePhase> phases(chroms.size());
  std::vector<std::promise<void>> phased(chroms.size());
  std::vector<std::shared_future<void>> known;
  for (std::promise<void>& promise : phased) known.push_back(promise.get_future().share());
  std::future<PhasedVcfCounts> writer = std::async(std::launch::async, [&] {
    return writePhasedVcfs(request, chroms, [&](size_t i) -> const ChromosomePhase& {
      known[i].get();
      return phases[i];
    });
  });
  const auto readRun = [&](size_t i) {
    return std::async(std::launch::async, [&source, &chroms, i] { return readRunOf(source, chroms[i]); });
  };
  size_t done = 0;
  try {
    std::future<ChromosomeRun> next = readRun(0);
    while (done < chroms.size()) {
      const size_t i = done;
      ChromosomeRun run = next.get();
      if (i + 1 < chroms.size()) next = readRun(i + 1);
      phases[i] = phaseChromosome(run, params);
      phased[i].set_value();
      ++done;
      printLine(stdout, phaseProgressLine(phases[i]));
      if (!phases[i].unphasedReason.empty()) {
        std::fflush(stdout);
        printLine(stderr, "hapsweep-phase: " + chroms[i] + " left unphased: " + phases[i].unphasedReason);
      }
    }
  } catch (...) {
    for (size_t i = done; i < chroms.size(); ++i) phased[i].set_exception(std::current_exception());
    writer.wait();
    throw;
  }
  const PhasedVcfCounts counts = writer.get();
  writePhaseBlocks(blocksPath, phases);
  writePhaseSummary(summaryPath, phases);
  commitOutputs(pending);
  printLine(stdout, settings.phasedVcf + ": " + std::to_string(counts.records) + " records, " +
                        std::to_string(counts.phasedRecords) + " phased");
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
