#include "counting/count_allele.hpp"

#include <algorithm>

#include "counting/read_index.hpp"

namespace hapsweep {
namespace {

constexpr int64_t kPassedOver = -1;

// The read-level tests, cheapest first; they do not depend on the SNP, so
// the forward read window keeps their outcome in the read's memo slot.
// Gives the read's cell index, or kPassedOver.
int64_t classifyRead(const bam1_t& read, const ReadFilters& filters, const CellLookup& cells) {
  if (read.core.flag & BAM_FUNMAP) return kPassedOver;
  if (read.core.qual < filters.minMAPQ) return kPassedOver;
  if (read.core.flag & BAM_FDUP) return kPassedOver;
  auto barcode = tag(read, "CB");
  if (!barcode) return kPassedOver;
  return lookupCell(cells, *barcode);
}

AlleleCount& countOf(CellCounts& counts, int64_t cellIndex) {
  int32_t& slot = counts.slotOfCell[cellIndex];
  if (slot < 0) {
    slot = static_cast<int32_t>(counts.cells.size());
    counts.cells.push_back({cellIndex, {}});
  }
  return counts.cells[slot].counts;
}

void clearCounts(CellCounts& counts, int64_t nCells) {
  for (const CellCount& cell : counts.cells) counts.slotOfCell[cell.cellIndex] = -1;
  counts.cells.clear();
  counts.slotOfCell.resize(nCells, -1);
}

}  // namespace

void countAllele(int64_t pos0, char refBase, char altBase, AlignmentFile& alignments, std::string_view chrom,
                 const ReadFilters& filters, const BarcodeTable& barcodes, CellCounts& counts) {
  clearCounts(counts, cellCount(barcodes));
  prepareCellLookup(counts.lookup, barcodes);
  int64_t depth = 0;
  queryReads(alignments, chrom, pos0, pos0 + 1, [&](const bam1_t& read, int64_t& memo) {
    if (memo == kUnclassified) memo = classifyRead(read, filters, counts.lookup);
    if (memo < 0) return;
    int64_t index = readIndexAt(read, pos0);
    if (qualityAtIndex(read, index) < filters.baseq) return;
    ++depth;
    AlleleCount& count = countOf(counts, memo);
    char base = baseAtIndex(read, index);
    if (base == refBase) {
      inc_count_cref(count);
    } else if (base == altBase) {
      inc_count_calt(count);
    }
  });
  if (depth > filters.maxTotalDP || depth < filters.minTotalDP) {
    clearCounts(counts, cellCount(barcodes));
    return;
  }
  std::sort(counts.cells.begin(), counts.cells.end(),
            [](const CellCount& a, const CellCount& b) { return a.cellIndex < b.cellIndex; });
}

}  // namespace hapsweep
