#pragma once

#include <cstddef>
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
// 32 bits each: a run's rows, cells and counts are at most 2^31 - 1 (the
// reader refuses more), and a run's three matrices are the largest things a
// companion holds, so half the width is half the memory walked and faulted in.
struct MatrixEntry {
  int32_t row;   // 1-based SNP row
  int32_t cell;  // 1-based column (the barcode list's cell index + 1)
  int32_t value;
  // Made without values, an entry is left unset: a run's matrices are sized
  // first and filled piece by piece on several threads, and each page of
  // them is then first touched by the thread that fills it.
  MatrixEntry() {}  // NOLINT: unset on purpose
  MatrixEntry(int64_t r, int64_t c, int64_t v)
      : row(static_cast<int32_t>(r)), cell(static_cast<int32_t>(c)), value(static_cast<int32_t>(v)) {}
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

// The chromosomes C with any of the five files prefix + C + suffix, sorted
// naturally (chr2 before chr10). A chromosome with some of its files but
// not all, or whose set a hapsweep run is writing, throws Failure (status
// 1) naming the file (requireCompleteSet).
std::vector<std::string> chromosomesUnderPrefix(const std::string& prefix);

// Throws Failure (status 1) naming the first of C's five files that is
// missing or no regular file, or saying that a run holds the set's lock.
void requireCompleteSet(const std::string& prefix, const std::string& chrom);

// A shared hold on the lock (flock) that hapsweep keeps on a chromosome's
// _snpAnnot.txt while it writes the set: while it lives no run starts on
// the set. Throws Failure (status 1) naming the file when a run holds it.
// A missing file, or a file system without locks, leaves nothing held.
struct SetReadLock {
  int fd = -1;
  explicit SetReadLock(const std::string& snpAnnotPath);
  ~SetReadLock();
  SetReadLock(const SetReadLock&) = delete;
  SetReadLock& operator=(const SetReadLock&) = delete;
};

// Reads and checks one chromosome's five files against `cellCount` columns,
// holding the set's lock shared while it reads. Any missing, unfinished,
// truncated or inconsistent file (entries out of order or given twice, an
// ALT count above its total, a count above 2^31 - 1), or a set a run is
// writing, throws Failure (status 1) with one line naming the file and the
// problem. With more than one thread the files are read side by side; the
// checks and their messages are the same where one file is at fault.
ChromosomeRun readChromosomeRun(const std::string& prefix, const std::string& chrom, int64_t cellCount,
                                size_t threads = 1);

}  // namespace hapsweep
