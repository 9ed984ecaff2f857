#include "counting/count_allele.hpp"

#include <algorithm>
#include <bit>

#include "counting/read_index.hpp"
#include "inputs/bam_walk.hpp"

namespace hapsweep {
namespace {

constexpr int64_t kPassedOver = -1;

// A read that passes the read-level tests keeps both indices of its cell
// in its memo: the active index in the high word, the cell index in the low.
int64_t memoOf(int64_t activeIndex, int64_t cellIndex) { return (activeIndex << 32) | cellIndex; }
int64_t activeOfMemo(int64_t memo) { return memo >> 32; }
int64_t cellOfMemo(int64_t memo) { return memo & 0xffffffff; }

// Room in the slots for a cell that has just got an active index. Slots by
// cell index are all made by clearCounts.
[[gnu::noinline]] void makeSlotRoom(CellCounts& counts, int64_t active) {
  counts.slotOfKey.resize(active + 1, -1);
}

// The read-level tests, cheapest first; they do not depend on the SNP, so
// the forward read window keeps their outcome in the read's memo slot.
// Gives the read's memo, or kPassedOver.
int64_t classifyRead(const bam1_t& read, const ReadFilters& filters, CellCounts& counts) {
  if (read.core.flag & BAM_FUNMAP) return kPassedOver;
  if (read.core.qual < filters.minMAPQ) return kPassedOver;
  if (read.core.flag & BAM_FDUP) return kPassedOver;
  auto barcode = tag(read, "CB");
  if (!barcode) return kPassedOver;
  const int64_t active = lookupActiveCell(counts.lookup, *barcode);
  if (active < 0) {
    if (counts.unlistedSeen.size() < CellCounts::kUnlistedKept) noteUnlisted(counts, *barcode);
    return kPassedOver;
  }
  ++counts.listedReads;
  if (!counts.byCell && active >= static_cast<int64_t>(counts.slotOfKey.size())) makeSlotRoom(counts, active);
  return memoOf(active, counts.lookup.cells[active]);
}

// Whether a memo of a passing read was given by this very lookup: a window
// kept across calls may hold memos of another one.
bool memoIsCurrent(const CellLookup& cells, int64_t memo) {
  const auto active = static_cast<size_t>(activeOfMemo(memo));
  return active < cells.cells.size() && cells.cells[active] == cellOfMemo(memo);
}

AlleleCount& countOf(CellCounts& counts, int64_t memo) {
  const int64_t cellIndex = cellOfMemo(memo);
  int32_t& slot = counts.slotOfKey[counts.byCell ? cellIndex : activeOfMemo(memo)];
  if (slot < 0) {
    slot = static_cast<int32_t>(counts.cells.size());
    counts.cells.push_back({cellIndex, activeOfMemo(memo), {}});
    if (counts.byCell) counts.seen[cellIndex >> 6] |= uint64_t{1} << (cellIndex & 63);
  }
  return counts.cells[slot].counts;
}

// Puts the cells in increasing index. With few cells in all, the bitmap of
// the cells seen at this SNP is read in order, which costs a few words per
// SNP where a sort of a few dozen cells costs a mispredicted branch per
// step; with many listed cells and few of them at the SNP, a sort is cheaper.
void orderByCell(CellCounts& counts) {
  auto& cells = counts.cells;
  if (!counts.byCell || counts.seen.size() > 4 * cells.size() + 16) {
    std::sort(cells.begin(), cells.end(), [](const CellCount& a, const CellCount& b) { return a.cellIndex < b.cellIndex; });
    return;
  }
  counts.ordered.clear();
  for (size_t word = 0; word < counts.seen.size(); ++word) {
    for (uint64_t bits = counts.seen[word]; bits != 0; bits &= bits - 1) {
      const int64_t cellIndex = static_cast<int64_t>(word * 64) + std::countr_zero(bits);
      counts.ordered.push_back(cells[counts.slotOfKey[cellIndex]]);
    }
  }
  cells.swap(counts.ordered);
}

void clearCounts(CellCounts& counts, int64_t nCells) {
  for (const CellCount& cell : counts.cells) {
    counts.slotOfKey[counts.byCell ? cell.cellIndex : cell.activeIndex] = -1;
    if (counts.byCell) counts.seen[cell.cellIndex >> 6] = 0;
  }
  counts.cells.clear();
  const bool byCell = nCells <= CellCounts::kDenseCells;
  if (byCell != counts.byCell) counts.slotOfKey.clear();
  counts.byCell = byCell;
  if (byCell) {
    counts.slotOfKey.resize(nCells, -1);
    counts.seen.resize((nCells + 63) / 64, 0);
  } else {
    counts.slotOfKey.resize(counts.lookup.cells.size(), -1);
    counts.seen.clear();
  }
}

// The total window as countAllele applies it, then the cells in order.
void endSnpCounts(CellCounts& counts, int64_t depth, const ReadFilters& filters, const BarcodeTable& barcodes) {
  counts.depth = depth;
  if (depth > filters.maxTotalDP || depth < filters.minTotalDP) {
    clearCounts(counts, cellCount(barcodes));
    return;
  }
  orderByCell(counts);
}

}  // namespace

void noteUnlisted(CellCounts& counts, std::string_view barcode) {
  if (counts.unlistedSeen.size() >= CellCounts::kUnlistedKept) return;
  for (const std::string& seen : counts.unlistedSeen) {
    if (seen == barcode) return;
  }
  counts.unlistedSeen.emplace_back(barcode);
}

void countAllele(int64_t pos0, char refBase, char altBase, AlignmentFile& alignments, std::string_view chrom,
                 const ReadFilters& filters, const BarcodeTable& barcodes, CellCounts& counts) {
  clearCounts(counts, cellCount(barcodes));
  prepareCellLookup(counts.lookup, barcodes);
  int64_t depth = 0;
  queryReads(alignments, chrom, pos0, pos0 + 1, [&](const bam1_t& read, int64_t& memo) {
    if (memo == kUnclassified || (memo >= 0 && !memoIsCurrent(counts.lookup, memo))) {
      memo = classifyRead(read, filters, counts);
    }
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
  endSnpCounts(counts, depth, filters, barcodes);
}

void startItemCounts(CellCounts& counts, const BarcodeTable& barcodes) {
  prepareCellLookup(counts.lookup, barcodes);
  counts.activeOfCell.assign(cellCount(barcodes), -1);
  counts.itemCounts.clear();  // made again at the first SNP
}

void activateCell(CellCounts& counts, const BarcodeTable& barcodes, int64_t cell) {
  if (counts.activeOfCell[cell] >= 0) return;
  const int64_t active = adoptCell(counts.lookup, barcodeText(barcodes, cell), cell);
  counts.activeOfCell[cell] = static_cast<int32_t>(active);
  if (!counts.byCell && active >= static_cast<int64_t>(counts.slotOfKey.size())) makeSlotRoom(counts, active);
}

// With slots by cell index, the items leave no slot taken and no bit of
// `seen` set behind a SNP (see takeItemCounts): after the pass's first SNP
// the cells' list alone is emptied. The counts by cell are made at that
// first SNP, not when the pass starts: at --threads 0 the variant query
// fills the heap in between, and the peak is lower with them behind it.
void clearSnpCounts(CellCounts& counts, const BarcodeTable& barcodes) {
  if (counts.byCell && !counts.itemCounts.empty()) {
    counts.cells.clear();
    return;
  }
  clearCounts(counts, cellCount(barcodes));
  if (counts.byCell) counts.itemCounts.assign(counts.slotOfKey.size(), AlleleCount{});
  counts.itemCells.clear();
}

// With slots by cell index an item adds to its cell's counts in place; the
// cells are put in order once, when the SNP ends.
void countItem(CellCounts& counts, int64_t cell, uint32_t allele) {
  if (!counts.byCell) {
    AlleleCount& count = countOf(counts, memoOf(counts.activeOfCell[cell], cell));
    if (allele == kAlleleRef) {
      inc_count_cref(count);
    } else if (allele == kAlleleAlt) {
      inc_count_calt(count);
    }
    return;
  }
  uint64_t& word = counts.seen[static_cast<size_t>(cell) >> 6];
  const uint64_t bit = uint64_t{1} << (cell & 63);
  if (!(word & bit)) {
    word |= bit;
    counts.itemCells.push_back(static_cast<int32_t>(cell));
  }
  AlleleCount& count = counts.itemCounts[static_cast<size_t>(cell)];
  count.cref += allele == kAlleleRef;
  count.calt += allele == kAlleleAlt;
}

namespace {

// The cells met at this SNP in increasing index, their counts taken out of
// the slots by cell index (which are left zero, as are the bits of `seen`):
// the bitmap read in order where it is short against the cells met (see
// orderByCell), else the cells sorted.
void takeItemCounts(CellCounts& counts, bool keep) {
  std::vector<int32_t>& met = counts.itemCells;
  auto take = [&](int32_t cell) {
    AlleleCount& count = counts.itemCounts[static_cast<size_t>(cell)];
    if (keep) counts.cells.push_back({cell, counts.activeOfCell[static_cast<size_t>(cell)], count});
    count = {};
  };
  if (counts.seen.size() > 4 * met.size() + 16) {
    std::sort(met.begin(), met.end());
    for (int32_t cell : met) {
      take(cell);
      counts.seen[static_cast<size_t>(cell) >> 6] = 0;
    }
  } else {
    for (size_t word = 0; word < counts.seen.size(); ++word) {
      for (uint64_t bits = counts.seen[word]; bits != 0; bits &= bits - 1) {
        take(static_cast<int32_t>(word * 64) + std::countr_zero(bits));
      }
      counts.seen[word] = 0;
    }
  }
  met.clear();
}

}  // namespace

void endItemSnpCounts(CellCounts& counts, int64_t depth, const ReadFilters& filters, const BarcodeTable& barcodes) {
  if (!counts.byCell) {
    endSnpCounts(counts, depth, filters, barcodes);
    return;
  }
  counts.depth = depth;
  takeItemCounts(counts, depth <= filters.maxTotalDP && depth >= filters.minTotalDP);
}

}  // namespace hapsweep
