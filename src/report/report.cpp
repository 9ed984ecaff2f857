#include "report/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include <htslib/hts_log.h>

#include "common/address_space.hpp"
#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "report/genetics_run.hpp"
#include "report/report_files.hpp"
#include "hmm/chain_decoding.hpp"
#include "report/site_qc.hpp"
#include "report/warnings.hpp"
#include "runfiles/pooled_runs.hpp"

namespace hapsweep {
namespace {

std::vector<std::string> chromosomesToReport(const ReportSettings& s, const RunSource& source) {
  if (!s.chroms.empty()) return s.chroms;
  if (!source.lanes.empty()) return chromosomesOfLanes(source.lanes, "hapsweep-report");
  std::vector<std::string> found = chromosomesUnderPrefix(s.outPrefix);
  if (found.empty()) fail(1, "hapsweep-report: no chromosome has all five files under " + s.outPrefix);
  return found;
}

// htslib, which reads the list, would print a line of its own for a file
// it cannot open; the report's one line says it instead.
void probeBarcodeFile(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) fail(1, "hapsweep-report: cannot open barcode file '" + path + "': " + std::strerror(errno));
  std::fclose(probe);
}

BarcodeTable barcodesOf(const std::string& path) {
  probeBarcodeFile(path);
  return loadBarcodeTable(path);
}

// The report's cells and where their files are: with --runs, every lane's
// cells one after the other, their barcodes suffixed with the lane.
RunSource runSourceOf(const ReportSettings& s, BarcodeTable& barcodes) {
  RunSource source;
  if (s.runList.empty()) {
    barcodes = barcodesOf(s.barcodeFile);
    source.cells = cellCount(barcodes);
  } else {
    std::vector<RunLane> lanes = readRunList(s.runList, "hapsweep-report");
    for (const RunLane& lane : lanes) probeBarcodeFile(lane.barcodeFile);
    const PooledCells pooled = poolLaneCells(lanes, "hapsweep-report");
    barcodes = pooledBarcodeTable(pooled);
    source = pooledRunSource(std::move(lanes), pooled);
  }
  source.prefix = s.outPrefix;
  return source;
}

size_t threadsOf(const ReportSettings& s) { return static_cast<size_t>(std::max<int64_t>(s.threads, 1)); }

// The chains of every chromosome as the run decoded them. As many
// chromosomes as fill whole rounds of the threads are read whole, each by
// one thread. The rest (all of them when there are fewer chromosomes than
// threads) are read one after another, each one's files and matrix pieces
// on all threads but one, which meanwhile builds the chains of the
// chromosome read before: five chromosomes on four threads would otherwise
// leave three threads idle while the fifth is read. Either way each one's
// files are let go once its chains are built, and a failure is that of the
// first chromosome at fault, as when read one by one.
std::vector<ChromosomeChains> readChains(const ReportSettings& s, const std::vector<std::string>& chroms,
                                         const RunSource& source) {
  std::vector<ChromosomeChains> out(chroms.size());
  const size_t threads = threadsOf(s);
  const size_t whole = threads <= 1 ? chroms.size() : chroms.size() / threads * threads;
  parallelFor(whole, threads,
              [&](size_t k) { out[k] = chromosomeChainsOf(readRunOf(source, chroms[k]), s.outPrefix); });
  if (whole == chroms.size()) return out;
  ChromosomeRun pending;  // the run whose chains the builder makes
  std::exception_ptr buildFailure;
  std::thread builder;
  const auto build = [&](size_t k) {
    try {
      ChromosomeRun run = std::move(pending);  // let go of here, once the chains are built
      out[k] = chromosomeChainsOf(std::move(run), s.outPrefix);
    } catch (...) {
      buildFailure = std::current_exception();
    }
  };
  const auto awaitBuilder = [&] {
    if (builder.joinable()) builder.join();
    if (buildFailure) std::rethrow_exception(buildFailure);
  };
  for (size_t k = whole; k < chroms.size(); ++k) {
    ChromosomeRun run;
    try {
      run = readRunOf(source, chroms[k], k == whole ? threads : threads - 1);
    } catch (...) {
      awaitBuilder();
      throw;
    }
    awaitBuilder();
    pending = std::move(run);
    try {
      builder = std::thread(build, k);
    } catch (const std::system_error&) {
      build(k);  // no thread to spare: built here, before the next is read
    }
  }
  awaitBuilder();
  return out;
}

// Each cell's decoded chains analysed under its own model.
std::vector<ChromosomeResult> analyseChains(const std::vector<ChromosomeChains>& chains, const CleanDecoding& fit,
                                            const ReportSettings& s) {
  std::vector<ChromosomeResult> results(chains.size());
  std::vector<DoubletModels> doublet(fit.cellModels.size());
  parallelFor(doublet.size(), threadsOf(s), [&](size_t cell) {
    doublet[cell] = doubletModelsOf(fit.cellModels[cell], fit.thetaREF, fit.thetaALT);
  });
  std::vector<size_t> firstItem(chains.size() + 1, 0);  // of each chromosome's cells, then the count
  for (size_t k = 0; k < chains.size(); ++k) {
    const ChromosomeChains& c = chains[k];
    ChromosomeResult& r = results[k];
    r.chrom = c.sites.chrom;
    r.rows = std::count(c.sites.flags.begin(), c.sites.flags.end(), 0);
    r.lastRowPos = c.sites.snps.empty() ? 0 : c.sites.snps.back().pos;
    r.cells.resize(c.full.size());
    firstItem[k + 1] = firstItem[k] + c.full.size();
  }
  // The cells of all chromosomes in one run over the threads, chromosome
  // after chromosome: no thread waits for the last cells of a chromosome.
  parallelFor(firstItem.back(), threadsOf(s), [&](size_t item) {
    const size_t k = static_cast<size_t>(std::upper_bound(firstItem.begin(), firstItem.end(), item) - firstItem.begin()) - 1;
    const size_t cell = item - firstItem[k];
    results[k].cells[cell] =
        analyseCell(decodedCell(chains[k], cell), s, fit.cellModels[cell], doublet[cell], fit.decodingModels[cell]);
  });
  return results;
}

std::vector<ChromosomeSites> sitesOf(std::vector<ChromosomeChains>& chains) {
  std::vector<ChromosomeSites> out;
  for (ChromosomeChains& c : chains) out.push_back(std::move(c.sites));
  return out;
}

std::vector<double> contaminationOf(const CleanDecoding& fit) {
  std::vector<double> out;
  for (const CellNoise& n : fit.noise) out.push_back(n.contamination);
  return out;
}

}  // namespace

int hapsweepReport(const std::vector<std::string>& words) {
  keepOneArenaUnderALimit();
  reuseFreedMemory();
  hts_set_log_level(HTS_LOG_OFF);  // htslib's own lines would not start with the program's name
  const ReportCommand command = parseReportSettings(words);
  if (!command.settings) {
    std::fputs(command.out.c_str(), stdout);
    return 0;
  }
  ReportSettings resolved = *command.settings;
  resolveWithRun(resolved);
  const ReportSettings& s = resolved;
  ReportData data;
  const RunSource source = runSourceOf(s, data.barcodes);
  const std::vector<std::string> chroms = chromosomesToReport(s, source);
  std::vector<ChromosomeChains> chains = readChains(s, chroms, source);
  const CleanDecoding fit = cleanAndDecode(chains, s, cellCount(data.barcodes));
  data.results = analyseChains(chains, fit, s);
  data.sites = sitesOf(chains);
  chains.clear();
  data.calls = callChromosomes(data.results);
  data.cells = qualityOfCells(data.results, data.calls, s.minCellSnps);
  markNoisyCells(data.results, data.calls, contaminationOf(fit), s, data.cells);
  markUnphasedVcf(data.results, data.sites);
  // The genetics replays each cell's decoding under the run's PASS level.
  ReportSettings passing = s;
  data.passPosterior = applyFilters(data.results, data.calls, data.cells, s);
  passing.minPosterior = data.passPosterior;
  data.fitted = fitModel(data.results, data.calls, data.cells);
  data.warnings = reportWarnings(data, fit, s);
  printWarnings(data.warnings);
  data.genetics = geneticsOfRun(data.results, data.calls, data.cells, data.fitted, passing, fit.decodingModels);
  writeReport(data, s);
  std::printf("hapsweep-report: %zu chromosomes, %lld cells; report in %sreport_*\n", chroms.size(),
              static_cast<long long>(cellCount(data.barcodes)), s.outPrefix.c_str());
  return 0;
}

}  // namespace hapsweep
