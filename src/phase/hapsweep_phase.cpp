#include "phase/hapsweep_phase.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include <htslib/hts.h>

#include "common/failure.hpp"
#include "phase/pending_outputs.hpp"
#include "phase/phase_chromosome.hpp"
#include "phase/phase_report.hpp"
#include "phase/phase_settings.hpp"
#include "phase/phased_vcf.hpp"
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

std::vector<std::string> chromosomesToPhase(const PhaseSettings& settings) {
  if (!settings.chromosomes.empty()) return settings.chromosomes;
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
  const int64_t cellCount = static_cast<int64_t>(readBarcodeList(settings.barcodeFile).size());
  const std::vector<std::string> chroms = chromosomesToPhase(settings);
  const PhaseParams params = phaseParams(settings);
  PhasedVcfRequest request;
  request.vcf = settings.vcf;
  request.sample = settings.sample;
  request.runPrefix = settings.outPrefix;
  request.commandLine = joinedCommand(words);
  request.version = phaseVersionLine();
  request.threads = static_cast<int>(std::min<size_t>(params.threads, 64));
  checkVcfInput(request);

  // The next chromosome's files are read while one is phased.
  const auto readRun = [&](size_t i) {
    return std::async(std::launch::async, readChromosomeRun, settings.outPrefix, chroms[i], cellCount);
  };
  std::vector<ChromosomePhase> phases;
  std::future<ChromosomeRun> next = readRun(0);
  for (size_t i = 0; i < chroms.size(); ++i) {
    const std::string& chrom = chroms[i];
    ChromosomeRun run = next.get();
    if (i + 1 < chroms.size()) next = readRun(i + 1);
    ChromosomePhase phase = phaseChromosome(run, params);
    printLine(stdout, phaseProgressLine(phase));
    if (!phase.unphasedReason.empty()) {
      std::fflush(stdout);
      printLine(stderr, "hapsweep-phase: " + chrom + " left unphased: " + phase.unphasedReason);
    }
    phases.push_back(std::move(phase));
  }

  PendingOutputs pending;
  writePhaseBlocks(pendingPath(pending, settings.outPrefix + "phase_blocks.tsv"), phases);
  writePhaseSummary(pendingPath(pending, settings.outPrefix + "phase_summary.txt"), phases);
  request.phased.path = pendingPath(pending, settings.phasedVcf);
  request.phased.indexPath = pendingPath(pending, settings.phasedVcf + ".tbi");
  if (settings.oriented) {
    request.oriented = VcfTarget{pendingPath(pending, *settings.oriented),
                                 pendingPath(pending, *settings.oriented + ".tbi")};
  }
  const PhasedVcfCounts counts = writePhasedVcfs(request, phases);
  commitOutputs(pending);
  printLine(stdout, settings.phasedVcf + ": " + std::to_string(counts.records) + " records, " +
                        std::to_string(counts.phasedRecords) + " phased");
  flushStandardOutput();
  return 0;
}

}  // namespace hapsweep
