#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "hmm/forward_backward.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {

// One decoded segment of a cell's chain: nodes firstNode..lastNode, indices
// into the chain, all in one state.
struct ChainSegment {
  size_t firstNode;
  size_t lastNode;
  int state;  // 1 or 2, as in _vi.mtx
  double score;
};

// One cell's chain on one chromosome as the run decoded it.
struct CellChain {
  int64_t cell = 0;                       // 0-based
  std::vector<ChainObservation> nodes;    // SNP rows rising
  std::vector<uint32_t> rows;             // 0-based SNP row of each node
  std::vector<int> states;                // 1 or 2, per node
  std::vector<ChainSegment> segments;     // start to end
  // The switch posteriors of the forward-backward that decoded the chain,
  // by gap, and its model's foreign share and thetas; empty after a Viterbi
  // decoding. The analysis of the cell reads them instead of running the
  // same forward-backward again.
  std::vector<double> switchProbability;
  std::array<double, 3> decodedUnder{0, 0, 0};
  // The steps between its nodes under the cell's model with foreign reads,
  // shared by the passes of the foreign share's fit and the decoding;
  // cleared once the chain is decoded (its memory kept for the next round's
  // steps) and released once the rounds of site checks are over.
  std::vector<ForeignStep> steps;
};

// The chains of every listed cell (element c belongs to cell c; cells
// without data have empty chains) from a chromosome's files, with the
// decoded states of _vi.mtx and the segments of _viSegInfo.txt checked
// against each other. A mismatch throws Failure (status 1) naming the file.
std::vector<CellChain> cellChainsOf(const ChromosomeRun& run, const std::string& prefix);

}  // namespace hapsweep
