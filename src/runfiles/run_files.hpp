#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hapsweep {

// One SNP row of a chromosome's _snpAnnot.txt.
struct SnpRow {
  int64_t pos;      // 1-based
  std::string ref;  // the VCF's text
  std::string alt;
};

// One entry of a coordinate matrix. The two count matrices list their
// entries row by row, cells rising within a row; _vi.mtx lists them cell by
// cell, each cell's from its last row back to its first.
struct MatrixEntry {
  int64_t row;   // 1-based SNP row
  int64_t cell;  // 1-based column (the barcode list's cell index + 1)
  int64_t value;
};

// One line of _viSegInfo.txt ("ithSperm<k> start end score snps state").
struct SegmentLine {
  int64_t cell;  // 0-based: the k of ithSperm<k>
  int64_t start;
  int64_t end;
  double score;
  int64_t snps;
  int state;  // 1 or 2, as in _vi.mtx
};

// The five files of one chromosome of a run, read back and checked: size
// lines filled in, entry counts as the size lines say, the three matrices of
// the same shape and entries, rows matching _snpAnnot.txt, columns equal to
// the barcode list's cell count.
struct ChromosomeRun {
  std::string chrom;
  std::vector<SnpRow> snps;                 // by row - 1
  std::vector<MatrixEntry> totalEntries;    // file order
  std::vector<int64_t> altValues;           // parallel to totalEntries
  std::vector<MatrixEntry> viEntries;       // file order; value 1 or 2
  std::vector<SegmentLine> segments;        // file order (each cell's segments end to start)
  int64_t cellCount = 0;
};

// The chromosomes C for which all five files prefix + C + suffix exist,
// sorted naturally (chr2 before chr10).
std::vector<std::string> chromosomesUnderPrefix(const std::string& prefix);

// Reads and checks one chromosome's five files against `cellCount` columns.
// Any missing, unfinished, truncated or inconsistent file throws Failure
// (status 1) with one line naming the file and the problem.
ChromosomeRun readChromosomeRun(const std::string& prefix, const std::string& chrom, int64_t cellCount);

}  // namespace hapsweep
