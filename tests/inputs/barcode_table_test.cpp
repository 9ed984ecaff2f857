/*
 * Writes small barcode lists to a temporary folder, loads them, and checks the table in both
 * directions: index to text through textsOf, and text to index through findCell, which gives -1
 * for an unknown text. Plain, gzip and bgzip lists must load alike, a long list stresses the
 * table's storage, and unreadable paths must end in a Failure with status 1.
 */
#include <gtest/gtest.h>

#include <htslib/hts_log.h>

#include "inputs/barcode_table.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;

// Copies each text into a string of its own, so the result stays valid when the table passed in is
// a temporary.
std::vector<std::string> textsOf(const BarcodeTable& table) {
  std::vector<std::string> texts;
  for (int64_t cell = 0; cell < cellCount(table); ++cell) texts.emplace_back(barcodeText(table, cell));
  return texts;
}

struct BarcodeCase {
  const char* name;
  std::string text;
  std::vector<std::string> cells;
};

TEST(LoadBarcodeTable, ReadsTheListAsWritten) {
  const BarcodeCase cases[] = {
      {"comment", "AAAC-1\n#x\nAAAG-1\n", {"AAAC-1", "AAAG-1"}},
      {"repeats keep their first index", "AA\nBB\nAA\nCC\n", {"AA", "BB", "CC"}},
      {"an empty line ends the list", "AA\n\nBB\n", {"AA"}},
      {"empty file", "", {}},
      {"first line empty", "\nAA\n", {}},
      {"CR LF line ends", "AAAC-1\r\n#x\r\nAAAG-1\r\n", {"AAAC-1", "AAAG-1"}},
      {"no final line end", "AA\nBB", {"AA", "BB"}},
      {"tabs and blanks belong to the key", " AA\nBB\tmore\n", {" AA", "BB\tmore"}},
  };
  for (const BarcodeCase& c : cases) {
    TempDir dir;
    testing::writeFile(dir / "list.txt", c.text);
    BarcodeTable table = loadBarcodeTable(dir / "list.txt");
    EXPECT_EQ(textsOf(table), c.cells) << c.name;
    // Indexes count the distinct barcodes kept, not the lines: in AA, BB, AA, CC the last one is
    // cell 2, though it stands on the fourth line.
    for (size_t i = 0; i < c.cells.size(); ++i) EXPECT_EQ(findCell(table, c.cells[i]), static_cast<int64_t>(i));
  }
}

TEST(LoadBarcodeTable, CompressedListsReadLikePlainOnes) {
  TempDir dir;
  testing::writeFile(dir / "list.txt", "AA\n#c\nBB\nAA\n");
  testing::shell("gzip -c '" + (dir / "list.txt") + "' > '" + (dir / "list.gz") + "'");
  testing::shell("bgzip -c '" + (dir / "list.txt") + "' > '" + (dir / "list.bgz") + "'");
  std::vector<std::string> expected{"AA", "BB"};
  EXPECT_EQ(textsOf(loadBarcodeTable(dir / "list.gz")), expected);
  EXPECT_EQ(textsOf(loadBarcodeTable(dir / "list.bgz")), expected);
  EXPECT_EQ(findCell(loadBarcodeTable(dir / "list.gz"), "CC"), -1);
}

// A whitelist's worth of barcodes: texts across the 1 MiB chunks of the
// table, one longer than a chunk, the slots grown many times over. Every
// cell is found by its text and by no text one byte off.
TEST(LoadBarcodeTable, LongListsAndLongBarcodes) {
  std::vector<std::string> cells;
  // The number before the dash differs for every i, so no two barcodes are equal; the zero to four
  // T's after it vary the lengths.
  for (int i = 0; i < 80000; ++i) cells.push_back(std::to_string(i * 7919) + "-" + std::string(i % 5, 'T'));
  cells.insert(cells.begin() + 50000, std::string(BarcodeTable::kChunkBytes + 3, 'G'));
  cells.push_back(std::string(BarcodeTable::kChunkBytes - 1, 'C'));
  std::string text;
  for (const std::string& cell : cells) text += cell + "\n";
  TempDir dir;
  // The first barcode and the one longer than a chunk are repeated at the end. Neither may add a
  // cell, so the table must still equal cells exactly.
  testing::writeFile(dir / "list.txt", text + cells[0] + "\n" + cells[50000] + "\n");
  const BarcodeTable table = loadBarcodeTable(dir / "list.txt");
  ASSERT_EQ(textsOf(table), cells);
  EXPECT_GT(table.chunks.size(), 3u);
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string& cell = cells[i];
    ASSERT_EQ(findCell(table, cell), static_cast<int64_t>(i)) << i;
    // With one T more or one byte less, the number before the dash still belongs to this cell
    // alone, so a hit would mean that findCell compared only part of the text.
    EXPECT_EQ(findCell(table, cell + "T"), -1) << i;
    EXPECT_EQ(findCell(table, std::string_view(cell).substr(0, cell.size() - 1)), -1) << i;
  }
  // A table that was never loaded must answer a lookup too, with "not found".
  EXPECT_EQ(findCell(BarcodeTable{}, "AA"), -1);
}

TEST(LoadBarcodeTableFailure, UnreadableFilesEndTheRun) {
  hts_set_log_level(HTS_LOG_OFF);  // as the program runs
  TempDir dir;
  Failure missing = testing::failureOf([&] { loadBarcodeTable(dir / "missing.txt"); });
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.message, "cannot read barcode file '" + (dir / "missing.txt") + "': No such file or directory");
  // A directory must be reported as an error, not taken for an empty list.
  Failure directory = testing::failureOf([&] { loadBarcodeTable(dir.path.string()); });
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.message, "cannot read barcode file '" + dir.path.string() + "': Is a directory");
}

}  // namespace
}  // namespace hapsweep
