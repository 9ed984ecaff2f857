/*
 * Drives a chromosome's five output files from opening to closing and compares them byte for byte:
 * the SNP table, three matrices and a last file that stays empty here. Rows are added first, since
 * addSnpRow returns the row number that addCountEntry needs, and closing supplies the cell count
 * for the size lines. Further tests cover writing on a separate text thread, full devices, a
 * missing folder and the lock on the files.
 */
#include <gtest/gtest.h>

#include "output/output_set.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::TempDir;

const std::string kBanner = "%%MatrixMarket matrix coordinate integer general\n";

// The size line is padded with blanks to 50 characters whatever its numbers, so "0 35 0" is
// followed by 44 of them. Dimensions longer than 50 characters would wrap the unsigned subtraction
// and make std::string throw.
std::string sizeLine(const std::string& dimensions) {
  return dimensions + std::string(50 - dimensions.size(), ' ') + "\n";
}

TEST(OutputSet, EmptyChromosomeFilesAreExact) {
  TempDir dir;
  OutputSet out = openOutputSet(dir / "p-", "chr7");
  closeOutputSet(out, 35);
  auto files = testing::outputFiles(dir / "p-", "chr7");
  EXPECT_EQ(readFile(files[0]), "POS\tREF\tALT\n");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(readFile(files[i]), kBanner + sizeLine("0 35 0")) << files[i];
  EXPECT_EQ(readFile(files[4]), "");
}

TEST(OutputSet, RowsEntriesAndTheSizeLine) {
  TempDir dir;
  OutputSet out = openOutputSet(dir / "", "2");
  // Positions go in 0-based and come out 1-based, so 999 is written as 1000; the returned row
  // number also starts at 1.
  EXPECT_EQ(addSnpRow(out, 999, 'A', 'G'), 1);
  // The first matrix gets the sum of the pair and the second its second number: {3, 1} for cell 0
  // becomes "1 1 4" and "1 1 1", with the cell written 1-based.
  addCountEntry(out, 1, 0, {3, 1});
  addCountEntry(out, 1, 1, {0, 2});
  EXPECT_EQ(addSnpRow(out, 1999, 'C', 'T'), 2);
  EXPECT_EQ(addSnpRow(out, 2999, 'T', 'A'), 3);
  // Entries are written in the order of the calls, even with cell 1 before cell 0, and a pair of
  // zeros still makes a line. Row 2 has no entry but counts as a row, which gives the size "3 2
  // 4".
  addCountEntry(out, 3, 1, {0, 0});
  addCountEntry(out, 3, 0, {-1, 5});
  writeText(out.vi, "1 1 2\n");
  closeOutputSet(out, 2);

  auto files = testing::outputFiles(dir / "", "2");
  EXPECT_EQ(readFile(files[0]), "POS\tREF\tALT\n1000\tA\tG\n2000\tC\tT\n3000\tT\tA\n");
  EXPECT_EQ(readFile(files[1]), kBanner + sizeLine("3 2 4") + "1 1 4\n1 2 2\n3 2 0\n3 1 4\n");
  EXPECT_EQ(readFile(files[2]), kBanner + sizeLine("3 2 4") + "1 1 1\n1 2 2\n3 2 0\n3 1 5\n");
  EXPECT_EQ(readFile(files[3]), kBanner + sizeLine("3 2 4") + "1 1 2\n");
}

TEST(OutputSet, ReopeningAChromosomeStartsItsFilesAfresh) {
  TempDir dir;
  OutputSet first = openOutputSet(dir / "x_", "1");
  addSnpRow(first, 0, 'A', 'C');
  addCountEntry(first, 1, 0, {1, 1});
  closeOutputSet(first, 1);
  OutputSet second = openOutputSet(dir / "x_", "1");
  closeOutputSet(second, 1);
  EXPECT_EQ(readFile(dir / "x_1_snpAnnot.txt"), "POS\tREF\tALT\n");
  EXPECT_EQ(readFile(dir / "x_1_totalCount.mtx"), kBanner + sizeLine("0 1 0"));
}

// Enough rows and entries for many of the text thread's batches.
void addManyRows(OutputSet& out) {
  for (int64_t snp = 0; snp < 6000; ++snp) {
    const int64_t row = addSnpRow(out, 10 * snp, "ACGT"[snp % 4], "TGCA"[snp % 4]);
    // Each row gets three of the nine cells, starting at snp % 3: SNP 4 fills cells 1, 4 and 7.
    // That makes 18000 entries in all.
    for (int64_t cell = snp % 3; cell < 9; cell += 3) addCountEntry(out, row, cell, {snp % 7, cell});
  }
}

// The text thread writes the same bytes as the calling thread, closed or
// left when the sweep stops (every admitted row is in the files).
TEST(OutputSetRowText, TheSameBytesOnItsOwnThread) {
  TempDir dir;
  for (const bool closed : {true, false}) {
    std::vector<std::string> bytes[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      const std::string prefix = dir / (std::to_string(threaded) + "_");
      {
        // The inner block destroys the set before the files are read. When closed is false, that
        // destruction alone has to bring out all pending text.
        OutputSet out = openOutputSet(prefix, "1");
        if (threaded == 1) startRowText(out);
        addManyRows(out);
        if (closed) closeOutputSet(out, 9);
      }
      for (const std::string& file : testing::outputFiles(prefix, "1")) bytes[threaded].push_back(readFile(file));
    }
    EXPECT_EQ(bytes[1], bytes[0]) << (closed ? "closed" : "stopped");
    EXPECT_GT(bytes[0][1].size(), size_t{128} << 10);  // more than a stream buffer
  }
}

TEST(OutputSetRowText, AFullDeviceEndsTheRunOnTheCountingThread) {
  TempDir dir;
  OutputSet out = openOutputSet(dir / "", "1");
  out.totalCount = createOutputFile("/dev/full");
  // The path is set by hand because the expected message names it. The file is swapped before the
  // text thread starts, so that thread never writes to the original one.
  out.totalCount.path = "/dev/full";
  startRowText(out);
  // The refused write may surface while rows are still being added or only at the close, so both
  // calls run inside failureOf.
  Failure failure = testing::failureOf([&] {
    addManyRows(out);
    closeOutputSet(out, 9);
  });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "cannot write /dev/full: errno: 28 `No space left on device`");
}

TEST(OutputSetFailure, MissingDirectoryEndsTheRun) {
  TempDir dir;
  std::string prefix = dir / "no-such-dir/p_";
  Failure failure = testing::failureOf([&] { openOutputSet(prefix, "1"); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "cannot open file stream: " + prefix + "1_snpAnnot.txt: the folder " +
                                 dir / "no-such-dir" + " does not exist: create it first: mkdir -p " + dir / "no-such-dir");
}

TEST(OutputSetFailure, AFullDeviceEndsTheRunWithErrno) {
  // The write is buffered and refused only when the close flushes it.
  auto writeAndClose = [] {
    OutputFile full = createOutputFile("/dev/full");
    writeText(full, "buffered, not yet refused\n");
    closeOutputFile(full);
  };
  Failure failure = testing::failureOf(writeAndClose);
  EXPECT_EQ(failure.status, 1);
  EXPECT_EQ(failure.message, "cannot write /dev/full: errno: 28 `No space left on device`");
}

// The lock is held from opening to closing: a second set on the same files
// stops before it touches them; the set of another chromosome, or the same
// set once closed, opens as usual.
TEST(OutputSetLock, ASetOpenElsewhereCannotBeOpenedUntilItIsClosed) {
  TempDir dir;
  OutputSet first = openOutputSet(dir / "p-", "chr1");
  addSnpRow(first, 99, 'A', 'G');
  // Both sets belong to one process here, so the lock has to conflict between two openings and not
  // just between two processes.
  Failure locked = testing::failureOf([&] { openOutputSet(dir / "p-", "chr1"); });
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(locked.message, "cannot lock " + (dir / "p-chr1_snpAnnot.txt") +
                                ": another run is writing this chromosome's files");
  OutputSet other = openOutputSet(dir / "p-", "chr2");
  closeOutputSet(other, 1);
  closeOutputSet(first, 1);
  // The row added before the refused opening is still there, which shows that the refusal came
  // before the files were emptied.
  EXPECT_EQ(readFile(dir / "p-chr1_snpAnnot.txt"), "POS\tREF\tALT\n100\tA\tG\n");
  OutputSet again = openOutputSet(dir / "p-", "chr1");
  closeOutputSet(again, 1);
  EXPECT_EQ(readFile(dir / "p-chr1_snpAnnot.txt"), "POS\tREF\tALT\n");
}

}  // namespace
}  // namespace hapsweep
