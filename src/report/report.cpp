#include "report/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "report/report_files.hpp"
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

// Reads and analyses each chromosome, keeping only its results: with at
// least as many chromosomes as threads, chromosomes go side by side and
// each one's cells in turn; with fewer, chromosomes go in turn and their
// cells side by side. Either way at most `threads` chromosomes' files are
// held at once.
std::vector<ChromosomeResult> analyseRun(const ReportSettings& s, const std::vector<std::string>& chroms,
                                         const RunSource& source) {
  std::vector<ChromosomeResult> results(chroms.size());
  const size_t threads = threadsOf(s);
  const bool byChromosome = chroms.size() >= threads;
  parallelFor(chroms.size(), byChromosome ? threads : 1, [&](size_t k) {
    std::vector<CellChain> chains;
    ChromosomeResult& r = results[k];
    {
      const ChromosomeRun run = readRunOf(source, chroms[k]);
      chains = cellChainsOf(run, s.outPrefix);
      r.rows = static_cast<int64_t>(run.snps.size());
      r.lastRowPos = run.snps.empty() ? 0 : run.snps.back().pos;
    }
    r.chrom = chroms[k];
    r.cells.resize(chains.size());
    parallelFor(chains.size(), byChromosome ? 1 : threads,
                [&](size_t cell) { r.cells[cell] = analyseCell(chains[cell], s); });
  });
  return results;
}

}  // namespace

int hapsweepReport(const std::vector<std::string>& words) {
  const ReportCommand command = parseReportSettings(words);
  if (!command.settings) {
    std::fputs(command.out.c_str(), stdout);
    return 0;
  }
  const ReportSettings& s = *command.settings;
  ReportData data;
  const RunSource source = runSourceOf(s, data.barcodes);
  const std::vector<std::string> chroms = chromosomesToReport(s, source);
  data.results = analyseRun(s, chroms, source);
  data.calls = callChromosomes(data.results);
  data.cells = qualityOfCells(data.results, data.calls, s.minCellSnps);
  applyFilters(data.results, data.calls, data.cells);
  data.map = recombinationMap(data.results, data.calls, data.cells, s.binKb);
  data.fitted = fitModel(data.results, data.calls, data.cells);
  writeReport(data, s);
  std::printf("hapsweep-report: %zu chromosomes, %lld cells; report in %sreport_*\n", chroms.size(),
              static_cast<long long>(cellCount(data.barcodes)), s.outPrefix.c_str());
  return 0;
}

}  // namespace hapsweep
