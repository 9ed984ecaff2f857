#pragma once

#include <cstdint>
#include <vector>

#include "counting/allele_count.hpp"
#include "counting/cell_lookup.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"

namespace hapsweep {

struct CellCount {
  int64_t cellIndex;
  AlleleCount counts;
};

// The counts of one SNP: one element for every listed cell with at least
// one counted read, in increasing cell index. Reused from SNP to SNP, so
// counting allocates nothing once it has grown to the largest SNP.
struct CellCounts {
  std::vector<CellCount> cells;
  std::vector<int32_t> slotOfCell;  // by cell index: position in `cells`, or -1
  std::vector<uint64_t> seen;       // bit by cell index: the cell is in `cells`
  std::vector<CellCount> ordered;   // scratch of the ordering step
  CellLookup lookup;                // barcode -> cell index, built on first use
};

struct ReadFilters {
  int64_t minMAPQ;
  int64_t baseq;
  int64_t minTotalDP;
  int64_t maxTotalDP;
};

// Counts, per listed cell, the reads over the SNP at 0-based `pos0` that
// show `refBase` or `altBase`, after the read filters (unmapped, MAPQ,
// duplicate, "CB" tag, barcode list, base quality). Leaves `counts` empty
// when the number of counted reads over all cells lies outside
// [minTotalDP, maxTotalDP].
void countAllele(int64_t pos0, char refBase, char altBase, AlignmentFile& alignments, std::string_view chrom,
                 const ReadFilters& filters, const BarcodeTable& barcodes, CellCounts& counts);

}  // namespace hapsweep
