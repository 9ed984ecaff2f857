#include "report/report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "report/report_files.hpp"

namespace hapsweep {
namespace {

std::vector<std::string> chromosomesToReport(const ReportSettings& s) {
  if (!s.chroms.empty()) return s.chroms;
  std::vector<std::string> found = chromosomesUnderPrefix(s.outPrefix);
  if (found.empty()) fail(1, "hapsweep-report: no chromosome has all five files under " + s.outPrefix);
  return found;
}

// htslib, which reads the list, would print a line of its own for a file
// it cannot open; the report's one line says it instead.
std::vector<std::string> barcodesOf(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (!probe) fail(1, "hapsweep-report: cannot open barcode file '" + path + "': " + std::strerror(errno));
  std::fclose(probe);
  return readBarcodeList(path);
}

size_t threadsOf(const ReportSettings& s) { return static_cast<size_t>(std::max<int64_t>(s.threads, 1)); }

// Reads every chromosome's files (chromosomes side by side), then analyses
// every cell of every chromosome (cells side by side).
std::vector<ChromosomeResult> analyseRun(const ReportSettings& s, const std::vector<std::string>& chroms,
                                         int64_t cellCount) {
  std::vector<std::vector<CellChain>> chains(chroms.size());
  std::vector<ChromosomeResult> results(chroms.size());
  parallelFor(chroms.size(), threadsOf(s), [&](size_t k) {
    const ChromosomeRun run = readChromosomeRun(s.outPrefix, chroms[k], cellCount);
    chains[k] = cellChainsOf(run, s.outPrefix);
    results[k].chrom = chroms[k];
    results[k].rows = static_cast<int64_t>(run.snps.size());
    results[k].lastRowPos = run.snps.empty() ? 0 : run.snps.back().pos;
    results[k].cells.resize(static_cast<size_t>(cellCount));
  });
  const size_t cells = static_cast<size_t>(cellCount);
  parallelFor(chroms.size() * cells, threadsOf(s), [&](size_t item) {
    const size_t k = item / cells;
    const size_t cell = item % cells;
    results[k].cells[cell] = analyseCell(chains[k][cell], s);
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
  data.barcodes = barcodesOf(s.barcodeFile);
  const std::vector<std::string> chroms = chromosomesToReport(s);
  data.results = analyseRun(s, chroms, static_cast<int64_t>(data.barcodes.size()));
  data.calls = callChromosomes(data.results);
  data.cells = qualityOfCells(data.results, data.calls, s.minCellSnps);
  applyFilters(data.results, data.calls, data.cells);
  data.map = recombinationMap(data.results, data.calls, data.cells, s.binKb);
  data.fitted = fitModel(data.results, data.calls, data.cells);
  writeReport(data, s);
  std::printf("hapsweep-report: %zu chromosomes, %zu cells; report in %sreport_*\n", chroms.size(),
              data.barcodes.size(), s.outPrefix.c_str());
  return 0;
}

}  // namespace hapsweep
