#include "report/cell_chains.hpp"

#include <algorithm>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

[[noreturn]] void mismatch(const std::string& path, int64_t cell, const std::string& what) {
  fail(1, path + ": cell " + std::to_string(cell + 1) + ": " + what);
}

// The nodes of every cell from the count matrices, which list their entries
// row by row, so each cell's nodes come out with rising rows.
// Each cell's nodes are counted first, so that its chain is sized once; the
// entries then go to each cell's next slot, the cells' last rows and next
// slots kept in small arrays of their own: the entries jump from cell to
// cell, and the chains' own ends would be a cache miss for every entry.
void addNodes(const ChromosomeRun& run, const std::string& prefix, std::vector<CellChain>& chains) {
  const std::string path = prefix + run.chrom + "_totalCount.mtx";
  std::vector<size_t> next(chains.size(), 0);
  for (const MatrixEntry& e : run.totalEntries) ++next[static_cast<size_t>(e.cell - 1)];
  for (size_t c = 0; c < chains.size(); ++c) {
    chains[c].nodes.resize(next[c]);
    chains[c].rows.resize(next[c]);
    next[c] = 0;
  }
  std::vector<int64_t> lastRow(chains.size(), -1);  // 0-based row of each cell's latest node
  for (size_t i = 0; i < run.totalEntries.size(); ++i) {
    const MatrixEntry& e = run.totalEntries[i];
    const size_t cell = static_cast<size_t>(e.cell - 1);
    const int64_t alt = run.altValues[i];
    if (lastRow[cell] >= e.row - 1) mismatch(path, static_cast<int64_t>(cell), "entries out of row order");
    lastRow[cell] = e.row - 1;
    CellChain& chain = chains[cell];
    const size_t slot = next[cell]++;
    chain.nodes[slot] = {run.snps[static_cast<size_t>(e.row - 1)].pos, e.value - alt, alt};
    chain.rows[slot] = static_cast<uint32_t>(e.row - 1);
  }
}

// _vi.mtx lists each cell's entries from its last row back to its first.
void addStates(const ChromosomeRun& run, const std::string& prefix, std::vector<CellChain>& chains) {
  const std::string path = prefix + run.chrom + "_vi.mtx";
  std::vector<size_t> left(chains.size());
  for (size_t c = 0; c < chains.size(); ++c) {
    left[c] = chains[c].rows.size();
    chains[c].states.assign(chains[c].rows.size(), 0);
  }
  for (const MatrixEntry& e : run.viEntries) {
    const size_t cell = static_cast<size_t>(e.cell - 1);
    CellChain& chain = chains[cell];
    if (left[cell] == 0 || static_cast<int64_t>(chain.rows[left[cell] - 1]) + 1 != e.row) {
      mismatch(path, static_cast<int64_t>(cell), "decoded states do not match the count matrices' entries");
    }
    --left[cell];
    chain.states[left[cell]] = static_cast<int>(e.value);
  }
  for (size_t c = 0; c < chains.size(); ++c) {
    if (left[c] != 0) mismatch(path, static_cast<int64_t>(c), "decoded states missing");
  }
}

// _viSegInfo.txt lists each cell's segments from its end back to its start;
// together they must tile the chain in maximal runs of equal states.
void addSegments(const ChromosomeRun& run, const std::string& prefix, std::vector<CellChain>& chains) {
  const std::string path = prefix + run.chrom + "_viSegInfo.txt";
  std::vector<std::vector<const SegmentLine*>> lines(chains.size());
  for (const SegmentLine& s : run.segments) {
    if (s.cell < 0 || s.cell >= static_cast<int64_t>(chains.size())) {
      fail(1, path + ": segment of cell ithSperm" + std::to_string(s.cell) + " beyond the barcode list");
    }
    lines[s.cell].push_back(&s);
  }
  for (size_t c = 0; c < chains.size(); ++c) {
    CellChain& chain = chains[c];
    size_t node = 0;
    for (auto it = lines[c].rbegin(); it != lines[c].rend(); ++it) {
      const SegmentLine& s = **it;
      const size_t last = node + static_cast<size_t>(std::max<int64_t>(s.snps, 0)) - 1;
      const bool fits = s.snps > 0 && last < chain.nodes.size() && chain.nodes[node].pos == s.start &&
                        chain.nodes[last].pos == s.end &&
                        std::all_of(chain.states.begin() + node, chain.states.begin() + last + 1,
                                    [&](int st) { return st == s.state; }) &&
                        (chain.segments.empty() || chain.segments.back().state != s.state);
      if (!fits) mismatch(path, chain.cell, "segments do not match the decoded states of _vi.mtx");
      chain.segments.push_back({node, last, s.state, s.score});
      node = last + 1;
    }
    if (node != chain.nodes.size()) mismatch(path, chain.cell, "segments do not cover the decoded states");
  }
}

}  // namespace

std::vector<CellChain> cellChainsOf(const ChromosomeRun& run, const std::string& prefix) {
  std::vector<CellChain> chains(run.cellCount);
  for (size_t c = 0; c < chains.size(); ++c) chains[c].cell = static_cast<int64_t>(c);
  addNodes(run, prefix, chains);
  addStates(run, prefix, chains);
  addSegments(run, prefix, chains);
  return chains;
}

}  // namespace hapsweep
