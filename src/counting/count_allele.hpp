#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "counting/allele_count.hpp"
#include "counting/cell_lookup.hpp"
#include "inputs/alignment_file.hpp"
#include "inputs/barcode_table.hpp"

namespace hapsweep {

struct CellCount {
  int64_t cellIndex;
  int64_t activeIndex;  // the cell's active index in CellCounts::lookup
  AlleleCount counts;
};

// The counts of one SNP: one element for every listed cell with at least
// one counted read, in increasing cell index. Reused from SNP to SNP, so
// counting allocates nothing once it has grown to the largest SNP. Its
// slots are by cell index for a list of at most kDenseCells cells and by
// active index for longer lists, so a listed cell without reads costs
// nothing here.
struct CellCounts {
  static constexpr int64_t kDenseCells = int64_t{1} << 16;
  std::vector<CellCount> cells;
  std::vector<int32_t> slotOfKey;  // position in `cells`, or -1
  std::vector<uint64_t> seen;      // bit by cell index (short lists): the cell is in `cells`
  std::vector<CellCount> ordered;  // scratch of the ordering step
  bool byCell = true;              // the slots' key: cell index, else active index
  CellLookup lookup;               // barcode -> active index, learnt as reads come
  int64_t depth = 0;               // counted reads over all cells at the last SNP, before the total window
  // What the chromosome's reads said of the barcode list, for the run's
  // mismatch warnings: reads whose CB is a listed cell, and a few of the
  // CB values that are not.
  int64_t listedReads = 0;
  std::vector<std::string> unlistedSeen;
  static constexpr size_t kUnlistedKept = 5;
  std::vector<int32_t> activeOfCell;  // counting from items: active index by cell index, or -1
  // Counting from items with slots by cell index: the SNP's counts by cell
  // index and the cells met, in item order; the bitmap `seen` marks them.
  std::vector<AlleleCount> itemCounts;
  std::vector<int32_t> itemCells;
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

// Counting from the compact items of the run's own BAM reader
// (inputs/bam_walk.hpp) instead of the reads: the same counts, the same
// active indices, in the same order.

// Keeps a CB value that is not a listed cell, up to a few distinct ones,
// for the run's mismatch warnings.
void noteUnlisted(CellCounts& counts, std::string_view barcode);

// Makes `counts` ready to count items; once per chromosome.
void startItemCounts(CellCounts& counts, const BarcodeTable& barcodes);

// Gives listed cell `cell` its active index on the first read of the cell
// (in file order, as classifyRead does) and teaches the barcode lookup the
// answer, so the read-by-read path can go on from any SNP with the same
// indices.
void activateCell(CellCounts& counts, const BarcodeTable& barcodes, int64_t cell);

// One SNP from its items: clear, add each, then apply the total window as
// countAllele does. Each item is one read counted towards the depth.
void clearSnpCounts(CellCounts& counts, const BarcodeTable& barcodes);
void countItem(CellCounts& counts, int64_t cell, uint32_t allele);
void endItemSnpCounts(CellCounts& counts, int64_t depth, const ReadFilters& filters, const BarcodeTable& barcodes);

}  // namespace hapsweep
