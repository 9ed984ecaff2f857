#pragma once

#include <span>
#include <string>
#include <vector>

#include "hmm/chains.hpp"
#include "hmm/model.hpp"
#include "output/output_file.hpp"

namespace hapsweep {

// Decodes the chain of every cell with entries, in increasing cell index:
// the better final state, then the back-pointers from the last entry to the
// first. Writes
// - to `vi`, one entry "row column code" per chain entry, last entry first;
// - to `viSegInfo`, one line "ithSperm<cell> start end score snpCount code"
//   per run of equal decoded states, the run at the last entry first.
// Codes are 1 for stateRef and 2 for stateAlt; the column is the cell index
// plus 1. The score is the log-likelihood of the segment under its state minus
// that under the other state, with ln p on the decoded side and ln(1 - p) on
// the other side for each crossover at its bounds.
void writeDecodedStates(const CellChains& chains, const ModelParams& model, OutputFile& vi, OutputFile& viSegInfo);

// The cells writeDecodedStates writes, in its order.
std::vector<const ChainTail*> decodedCells(const CellChains& chains);

// The text writeDecodedStates writes for `cells` (of decodedCells, in its
// order), appended to `vi` and `viSegInfo`; reads `chains` only, so groups
// of cells may be decoded on several threads at once.
void appendDecodedCells(const CellChains& chains, const ModelParams& model, std::span<const ChainTail* const> cells,
                        std::string& vi, std::string& viSegInfo);

}  // namespace hapsweep
