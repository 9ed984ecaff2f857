#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "counting/allele_count.hpp"
#include "hmm/model.hpp"

namespace hapsweep {

// Hidden state of a cell at a SNP. stateN is no model state: it marks the
// back-pointers of a chain's first node, and that node's state until the
// chain is decoded.
enum SeqState : uint8_t { stateRef = 0, stateAlt = 1, stateN = 2 };

// One SNP at which a cell has a count entry. The arrays are indexed by state.
struct ViNode {
  int64_t pos;   // 1-based position of the SNP
  int64_t cRef;  // reads showing the REF base
  int64_t cAlt;  // reads showing the ALT base
  std::array<double, 2> pathScore;     // best log-score of a path ending here in that state
  std::array<SeqState, 2> pathState;   // state of the previous node on that best path
  SeqState state;  // decoded state; stateN (first node) or stateRef until decodeChain
};

// The chain of one cell on one chromosome, nodes in order of addition.
//
// The two lookups between chain position k (1-based) and SNP row are kept
// without hash maps:
// - chain position -> row: spermSnpIndexLookUp[k - 1], a vector parallel to
//   viNodeseq (0-based storage of the 1-based positions);
// - row -> chain position: chainPositionOfRow. Rows come from one counter
//   that rises once per admitted SNP and a cell gets at most one node per
//   SNP, so rows strictly increase along the chain and a binary search over
//   spermSnpIndexLookUp answers it; nothing has to be maintained for it.
struct SpermViNodes {
  std::vector<ViNode> viNodeseq;
  std::vector<int64_t> spermSnpIndexLookUp;
  // What the next forward step needs of the last node, kept beside the
  // vectors: the cells' chains are spread over the heap and their ends are
  // rarely in cache, while these sit in the one array of all chains.
  int64_t lastPos = 0;
  std::array<double, 2> lastScore = {};
};

// 1-based chain position of the node of SNP `row`, or 0 when the cell has no
// node at that row.
int64_t chainPositionOfRow(const SpermViNodes& chain, int64_t row);

// Appends the node of one count entry to the chain of `cellIndex` (0-based,
// below cellChains.size()) and runs the forward Viterbi step for it. `row`
// must exceed the row of the chain's previous node; `pos` (1-based) must not
// be smaller than its position, or the run ends with "Wrong order of snps".
// Prints "first node to <cellIndex>" on standard output for the chain's
// first node.
void addViNode(std::vector<SpermViNodes>& cellChains, int64_t cellIndex, int64_t row, int64_t pos,
               const AlleleCount& counts, const ModelParams& model);

// Sets `state` of every node: the better final state, then the back-pointers
// from the last node to the first. The chain must hold at least one node.
void decodeChain(SpermViNodes& chain);

}  // namespace hapsweep
