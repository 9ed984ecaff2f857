// hapsweep-report on hand-made five-file sets: the crossover table at chain
// ends, adjacent crossovers, single-node chains and SNPs at one position;
// the other tables' shapes; the command line; and the bad-input table.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "report/report_files.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

// One SNP of a cell's chain: its position, its REF and ALT reads and its state, 1 or 2 in these
// cases. The reads and the state are set apart from each other, and writeRun copies both as they
// stand, so a case may hold a state its reads don't support.
struct Node {
  int64_t pos;
  int64_t cRef;
  int64_t cAlt;
  int state;
};

using Cells = std::vector<std::vector<Node>>;  // by cell index

// The size line is padded with blanks to a fixed 50 characters before the newline: "12 7 24" is 7
// characters and gets 43 blanks. The subtraction is unsigned, so the three numbers with their
// spaces must not exceed 50 characters.
std::string sizeLine(size_t rows, size_t cols, size_t entries) {
  std::string dims = std::to_string(rows) + " " + std::to_string(cols) + " " + std::to_string(entries);
  return dims + std::string(50 - dims.size(), ' ') + "\n";
}

// Writes the five files of one chromosome as hapsweep would for these
// chains: one SNP row per distinct (position, rank) of the nodes, count
// entries row by row, states and segments of each cell from its end back.
void writeRun(const std::string& prefix, const std::string& chrom, const Cells& cells) {
  // The rank tells apart SNPs at one position within a chain. Cell 5 of the crossover cases has
  // two nodes at 200, ranks 0 and 1, so 200 takes two rows; the single node other cells have there
  // is rank 0 and shares the first of them.
  std::map<std::pair<int64_t, int>, int64_t> rowOf;  // (pos, rank at that pos) -> row
  for (const auto& nodes : cells) {
    std::map<int64_t, int> rank;
    // This pass only collects the keys. Rows can't be numbered yet, because a later cell may add a
    // position in front of known ones, as cell 4 does with 250.
    for (const Node& n : nodes) rowOf[{n.pos, rank[n.pos]++}] = 0;
  }
  std::string annot = "POS\tREF\tALT\n";
  int64_t row = 0;
  // The map runs by position, then rank, so numbering in its order gives rising 1-based rows that
  // match the annotation lines. The crossover cases give 12 rows: 100 is row 1, 200 is rows 2 and
  // 3, 250 is row 4, 300 is row 5.
  for (auto& [key, r] : rowOf) {
    r = ++row;
    annot += std::to_string(key.first) + "\tA\tC\n";
  }
  // Filled cell by cell but read back sorted by row and then cell, which is the order the two
  // count matrices need. The pointers refer to nodes in the caller's cells, which outlive this
  // map.
  std::map<std::pair<int64_t, size_t>, std::pair<const Node*, int64_t>> entries;  // (row, cell)
  std::string vi, seg;
  size_t count = 0;
  for (size_t c = 0; c < cells.size(); ++c) {
    // Ranks are counted afresh for each cell exactly as in the first pass, so every lookup below
    // meets a key that already has its row number.
    std::map<int64_t, int> rank;
    std::vector<int64_t> rows;
    for (const Node& n : cells[c]) {
      rows.push_back(rowOf[{n.pos, rank[n.pos]++}]);
      entries[{rows.back(), c}] = {&n, rows.back()};
      ++count;
    }
    const auto& nodes = cells[c];
    // Testing before the decrement keeps the unsigned index from running below zero, and an empty
    // chain writes nothing. Cell 1 of the crossover cases comes out as rows 6, 5, 2, 1.
    for (size_t k = nodes.size(); k-- > 0;) {
      vi += std::to_string(rows[k]) + " " + std::to_string(c + 1) + " " + std::to_string(nodes[k].state) + "\n";
    }
    // Segments are cut from the chain's end. For cell 7 of the crossover cases, end is 6 and start
    // walks back to 3, giving "ithSperm6 4000 9000 5.5 3 2"; then end is 3 and start reaches 0,
    // giving "ithSperm6 100 3000 5.5 3 1".
    size_t end = nodes.size();
    while (end > 0) {
      size_t start = end - 1;
      while (start > 0 && nodes[start - 1].state == nodes[end - 1].state) --start;
      // The cell is 0-based in the segment name but 1-based in the matrices. The score is 5.5 for
      // each segment, the value the crossover test looks for in left_score.
      seg += "ithSperm" + std::to_string(c) + " " + std::to_string(nodes[start].pos) + " " +
             std::to_string(nodes[end - 1].pos) + " 5.5 " + std::to_string(end - start) + " " +
             std::to_string(nodes[start].state) + "\n";
      // start is below end here, so each round consumes at least one node and the loop ends.
      end = start;
    }
  }
  std::string total, alt;
  for (const auto& [key, value] : entries) {
    const std::string lead = std::to_string(key.first) + " " + std::to_string(key.second + 1) + " ";
    // An entry is written even where the ALT count is 0, so both count matrices hold the same
    // (row, cell) pairs line for line.
    total += lead + std::to_string(value.first->cRef + value.first->cAlt) + "\n";
    alt += lead + std::to_string(value.first->cAlt) + "\n";
  }
  // One head serves all three matrices, as they share shape and entry count. Cells without nodes
  // still count as columns: seven empty cells give "0 7 0" and an annotation file of only its
  // header.
  const std::string head = "%%MatrixMarket matrix coordinate integer general\n" + sizeLine(rowOf.size(), cells.size(), count);
  const std::string base = prefix + chrom;
  writeFile(base + "_snpAnnot.txt", annot);
  writeFile(base + "_totalCount.mtx", head + total);
  writeFile(base + "_altCount.mtx", head + alt);
  writeFile(base + "_vi.mtx", head + vi);
  writeFile(base + "_viSegInfo.txt", seg);
}

std::string barcodeList(size_t cells) {
  std::string out;
  for (size_t c = 0; c < cells; ++c) out += "CELL" + std::to_string(c + 1) + "-1\n";
  return out;
}

RunResult runReport(const std::vector<std::string>& args) { return testing::runProgram(HAPSWEEP_REPORT_BINARY, args); }

// Splits a tab-separated file into rows of fields, with the header as row 0. An empty field after
// the last tab is not returned by getline, so a line whose last column is empty comes back one
// field short.
std::vector<std::vector<std::string>> table(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

// Both helpers give three reads of a single allele. The crossover cases pair ref with state 1 and
// alt with state 2 throughout, so there the reads agree with the states.
Node ref(int64_t pos, int state) { return {pos, 3, 0, state}; }
Node alt(int64_t pos, int state) { return {pos, 0, 3, state}; }

// Cells of the crossover cases, by what their chains show.
Cells crossoverCases() {
  // The place in this list is the cell's column and its line in the barcode list. The empty chain
  // must stay, or the cell after it would become cell 6 and the expected tables would shift.
  return {
      {alt(100, 2), ref(200, 1), ref(300, 1), ref(400, 1)},               // 1: crossover after the first node
      {ref(100, 1), ref(200, 1), ref(300, 1), alt(400, 2)},               // 2: before the last node
      {ref(100, 1), ref(200, 1), alt(300, 2), ref(400, 1), ref(500, 1)},  // 3: two adjacent crossovers
      {alt(250, 2)},                                                      // 4: one node
      {ref(100, 1), ref(200, 1), alt(200, 2), alt(300, 2)},               // 5: a switch between equal positions
      {},                                                                 // 6: no data
      {ref(100, 1), ref(2000, 1), ref(3000, 1), alt(4000, 2), alt(5000, 2), alt(9000, 2)},  // 7: a clear one
  };
}

// A run of two chromosomes and seven cells: chr1 holds the crossover cases, chr2 has no SNP rows.
// dir is declared first because the two paths are built from it and members are initialised in
// declaration order.
struct HandMadeRun : ::testing::Test {
  TempDir dir;
  std::string prefix = dir / "run_";
  std::string barcodes = dir / "barcodes.txt";
  // Rewrites each input file in full, so the bad-input test can call it again to undo the damage
  // of the case before.
  void SetUp() override {
    writeRun(prefix, "chr1", crossoverCases());
    writeRun(prefix, "chr2", Cells(7));
    writeFile(barcodes, barcodeList(7));
  }
  bool anyReportFile() const {
    for (const std::string& name : reportFileNames(prefix)) {
      // A leftover ".part" file counts as well as a finished table, so a stopped run must leave
      // neither.
      if (std::filesystem::exists(name) || std::filesystem::exists(name + ".part")) return true;
    }
    return false;
  }
};

TEST_F(HandMadeRun, CrossoverTableListsEveryChangeOfStateWithItsBounds) {
  // Under the default thresholds none of these cells passes the cell checks, as
  // RunsWithNothingToReportSaySo shows, so they are lowered here. With --min-snps 2 a flank of one
  // SNP still counts as short.
  const RunResult run =
      runReport({"--run-decoding", "--cmPmb", "1000", "--min-cell-snps", "1", "--min-snps", "2", prefix, barcodes});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = table(prefix + "report_crossovers.tsv");
  ASSERT_EQ(rows.front(), (std::vector<std::string>{"barcode", "cell", "chrom", "left_pos", "right_pos", "from_state",
                                                   "to_state", "left_snps", "right_snps", "left_score", "right_score",
                                                   "posterior", "ci_low", "ci_high", "filter"}));
  // barcode cell chrom left right from to left_snps right_snps
  const std::vector<std::vector<std::string>> expected = {
      {"CELL1-1", "1", "chr1", "100", "200", "2", "1", "1", "3"},
      {"CELL2-1", "2", "chr1", "300", "400", "1", "2", "3", "1"},
      {"CELL3-1", "3", "chr1", "200", "300", "1", "2", "2", "1"},
      {"CELL3-1", "3", "chr1", "300", "400", "2", "1", "1", "2"},
      {"CELL5-1", "5", "chr1", "200", "200", "1", "2", "2", "2"},
      {"CELL7-1", "7", "chr1", "3000", "4000", "1", "2", "3", "3"},
  };
  // Cell 3 gives two lines and cells 4 and 6 give none. The exact count also shows that chr2 adds
  // nothing, and as an assertion it guards the indexing below.
  ASSERT_EQ(rows.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 15u);
    // The first nine columns follow from the chains alone and are compared exactly. The line
    // number in the message is 1-based and counts the header, hence i + 2.
    EXPECT_EQ(std::vector<std::string>(row.begin(), row.begin() + 9), expected[i]) << "line " << i + 2;
    EXPECT_EQ(row[9], "5.5");
    const double posterior = std::stod(row[11]);
    EXPECT_GE(posterior, 0.0);
    EXPECT_LE(posterior, 1.0);
    // The interval lies within the two segments the crossover joins.
    EXPECT_LE(std::stoll(row[12]), std::stoll(row[13]));
  }
  // One-node flanks are short segments. A switch between SNPs at one
  // position has no probability under the model: the posterior puts it in
  // the gaps beside them, and so does the interval.
  EXPECT_NE(rows[1][14].find("short_segment"), std::string::npos);
  // Row 4 is the second crossover of cell 3, whose left flank is the lone node at 300.
  EXPECT_NE(rows[4][14].find("short_segment"), std::string::npos);
  EXPECT_EQ(rows[5][11], "0");
  EXPECT_NE(rows[5][14].find("low_posterior"), std::string::npos);
  EXPECT_GE(std::stoll(rows[5][12]), 100);
  EXPECT_LE(std::stoll(rows[5][13]), 300);
  // Cell 5's neighbouring nodes lie at 100 and 300, 200 apart, so a width below 200 means the
  // interval is narrower than the whole stretch between them.
  EXPECT_LT(std::stoll(rows[5][13]) - std::stoll(rows[5][12]), 200);
  // Three clear nodes a side: a sure switch in the gap 3000..4000.
  EXPECT_EQ(rows[6][14], "PASS");
  EXPECT_GT(std::stod(rows[6][11]), 0.99);
  EXPECT_GE(std::stoll(rows[6][12]), 3000);
  EXPECT_LE(std::stoll(rows[6][13]), 4000);
}

TEST_F(HandMadeRun, CellTablesCoverEveryListedCellAndChromosome) {
  // With a minimum of 2, cell 4 and its single SNP fall just below the limit, which gives the
  // low_coverage flag checked below.
  ASSERT_EQ(runReport({"--run-decoding", "--min-cell-snps", "2", prefix, barcodes}).status, 0);
  const auto cells = table(prefix + "report_cells.tsv");
  // A header and seven cells, so row n of the table is cell n. Cells with no data or low coverage
  // keep their line.
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[0][8], "flag");
  EXPECT_EQ(cells[4][0], "CELL4-1");
  EXPECT_EQ(cells[4][3], "1");                // snps
  EXPECT_EQ(cells[4][8], "low_coverage");
  EXPECT_EQ(cells[6][2], "0");                // the cell without data
  EXPECT_EQ(cells[7][5], "1");                // crossovers of cell 7
  const auto chroms = table(prefix + "report_cell_chroms.tsv");
  // Each cell has a line for each chromosome, even where there is nothing to report. The first
  // cell's two lines, chr1 then chr2, are the ones looked at.
  ASSERT_EQ(chroms.size(), 1u + 7 * 2);
  EXPECT_EQ(chroms[1][2], "chr1");
  EXPECT_EQ(chroms[2][2], "chr2");
  EXPECT_EQ(chroms[2][9], "no_data");         // chr2 has no SNP rows
  const auto map = table(prefix + "report_map.tsv");
  ASSERT_GE(map.size(), 2u);
  EXPECT_EQ(map[0], (std::vector<std::string>{"chrom", "bin_start", "bin_end", "crossovers", "cells", "cM", "cM_per_Mb",
                                              "cM_low", "cM_high", "cells_detect"}));
  EXPECT_EQ(map[1][0], "chr1");
  EXPECT_EQ(map[1][2], "9000");               // the last SNP ends the last bin
  EXPECT_NE(readFile(prefix + "report_summary.txt").find("suggested hapsweep options"), std::string::npos);
  const std::map<std::string, std::string> headers = {
      {"report_lengths.tsv", "chrom\tlength_bp\tcM\tcM_low\tcM_high"},
      {"report_hotspots.tsv", "chrom\tstart\tend\tpeak\tcM\tcM_low\tcM_high\tcrossovers"},
      {"report_interference.tsv", "chrom\tpairs\tnu\tnu_low\tnu_high"},
      {"report_coc.tsv", "chrom\tdist_start\tdist_end\tpairs\tcoc\tcoc_low\tcoc_high\tmodel_coc"},
      {"report_finemap.tsv", "chrom\tstart\tend\tcM_per_Mb"}};
  for (const auto& [name, header] : headers) {
    const std::string text = readFile(prefix + name);
    // Only the text before the first newline is compared, so these files may hold any rows, or
    // none.
    EXPECT_EQ(text.substr(0, text.find('\n')), header) << name;
  }
  // One line per chromosome with SNP rows, then the genome.
  const auto lengths = table(prefix + "report_lengths.tsv");
  // The header, chr1 and the genome line: chr2 is left out because it has no SNP rows, unlike in
  // the table of cells by chromosome.
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[1][0], "chr1");
  EXPECT_EQ(lengths[2][0], "all");
  EXPECT_EQ(table(prefix + "report_interference.tsv").back()[0], "all");
}

TEST_F(HandMadeRun, ThreadsDoNotChangeTheReport) {
  ASSERT_EQ(runReport({"--threads", "1", prefix, barcodes}).status, 0);
  std::vector<std::string> one;
  // The second run writes to the same prefix, so the first run's files must be held in memory
  // before it starts.
  for (const std::string& name : reportFileNames(prefix)) one.push_back(readFile(name));
  ASSERT_EQ(runReport({"--threads", "4", prefix, barcodes}).status, 0);
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(readFile(reportFileNames(prefix)[i]), one[i]);
}

// Three chromosomes on two threads: the first two are read whole side by
// side, the third on both threads after them. The tables are those of one
// thread, and with two broken chromosomes the message names the first.
TEST_F(HandMadeRun, ChromosomesBeyondWholeRoundsOfThreadsReadAsOne) {
  writeRun(prefix, "chr3", crossoverCases());
  ASSERT_EQ(runReport({"--threads", "1", prefix, barcodes}).status, 0);
  std::vector<std::string> one;
  for (const std::string& name : reportFileNames(prefix)) one.push_back(readFile(name));
  ASSERT_EQ(runReport({"--threads", "2", prefix, barcodes}).status, 0);
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(readFile(reportFileNames(prefix)[i]), one[i]);
  // chr2 comes before chr3 in the --chrom list, so its file must be named at each thread count,
  // even if the fault in chr3 is met sooner on another thread.
  for (const char* broken : {"chr3", "chr2"}) std::filesystem::remove(prefix + broken + "_vi.mtx");
  for (const char* threads : {"1", "2", "3"}) {
    const RunResult r = runReport({"--threads", threads, "--chrom", "chr1,chr2,chr3", prefix, barcodes});
    EXPECT_EQ(r.status, 1) << threads;
    EXPECT_NE(r.err.find(prefix + "chr2_vi.mtx"), std::string::npos) << threads << ": " << r.err;
  }
}

// Without a manifest to tell why, a run without SNP rows names every
// likely cause; a run whose cells all fail their checks says so.
TEST_F(HandMadeRun, RunsWithNothingToReportSaySo) {
  const std::string empty = dir / "empty_";
  writeRun(empty, "chr1", Cells(7));
  const RunResult none = runReport({empty, barcodes});
  // Nothing to report is a warning, not an error: the exit status stays 0 in both runs of this
  // test.
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.err.find("hapsweep-report: warning: the run holds no SNP row on its 1 chromosome: check hapsweep's "
                          "--chrom"),
            std::string::npos)
      << none.err;
  const RunResult thin = runReport({prefix, barcodes});
  EXPECT_EQ(thin.status, 0);
  EXPECT_NE(thin.err.find("hapsweep-report: warning: none of the 7 cells passed the cell checks"), std::string::npos)
      << thin.err;
}

TEST_F(HandMadeRun, CommandLine) {
  const RunResult help = runReport({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("hapsweep-report [options] <out_prefix> [<barcodeFile>]"), std::string::npos);
  const RunResult version = runReport({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(testing::matchesWhole(version.out, "hapsweep-report \\S+ \\(htslib \\S+\\)\n")) << version.out;
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{"--ci", "1", prefix, barcodes}, "hapsweep-report: --ci '1': must lie strictly between 0 and 1"},
      {{"--ci", "0.9x", prefix, barcodes}, "hapsweep-report: --ci '0.9x': not a number"},
      {{"--thetaREF", "-0.1", prefix, barcodes}, "hapsweep-report: --thetaREF '-0.1': outside 0 .. 1"},
      {{"--min-snps", "0", prefix, barcodes}, "hapsweep-report: --min-snps '0': must be at least 1"},
      {{"--chrom", "chr1,,chr2", prefix, barcodes}, "hapsweep-report: --chrom 'chr1,,chr2': empty chromosome name"},
      {{"--bogus", prefix, barcodes}, "hapsweep-report: "},
      {{prefix}, "hapsweep-report: "},
  };
  for (const Bad& b : bad) {
    const RunResult r = runReport(b.args);
    EXPECT_EQ(r.status, 1) << b.message;
    // rfind with start 0 can only match at the beginning, so this is a starts-with test; the text
    // after the expected message is left open.
    EXPECT_EQ(r.err.rfind(b.message, 0), 0u) << r.err;
    // The first newline must be the last character, so the message is a single line. On empty
    // output both sides would be npos and agree; the check above rules that case out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(anyReportFile());
  }
}

// The crossover cases split into two lanes whose barcode lists share their
// texts and whose SNP rows differ: the pooled report is the report of one
// run of all seven cells under the lane-suffixed barcodes.
TEST_F(HandMadeRun, LanesPooledReportAsOneRunOfAllTheirCells) {
  const Cells cases = crossoverCases();
  // Lane A is cells 1 to 4 with 6 SNP rows, lane B cells 5 to 7 with 9, and the single run has 12.
  // Position 300 is row 4 in each lane but row 5 in the single run, so pooling can't simply match
  // row numbers.
  const Cells laneA(cases.begin(), cases.begin() + 4), laneB(cases.begin() + 4, cases.end());
  writeRun(dir / "a_", "chr1", laneA);
  writeRun(dir / "a_", "chr2", Cells(4));
  writeRun(dir / "b_", "chr1", laneB);
  writeRun(dir / "b_", "chr2", Cells(3));
  writeFile(dir / "a.txt", barcodeList(4));
  writeFile(dir / "b.txt", barcodeList(3));
  std::string suffixed;
  // L001's cells come first, in the order of the run list below, so a cell has the same number in
  // both reports: CELL1-1-L002 is cell 5.
  for (size_t c = 0; c < 4; ++c) suffixed += "CELL" + std::to_string(c + 1) + "-1-L001\n";
  for (size_t c = 0; c < 3; ++c) suffixed += "CELL" + std::to_string(c + 1) + "-1-L002\n";
  writeFile(dir / "suffixed.txt", suffixed);
  const std::string runs = dir / "runs.tsv";
  // The empty line between the two runs is deliberate: the list must still read as two lanes.
  writeFile(runs, dir / "a_" + "\t" + dir / "a.txt" + "\tL001\n\n" + dir / "b_" + "\t" + dir / "b.txt" + "\tL002\n");
  // Makes sure the lanes' SNP rows really differ; with equal rows the comparison would show much
  // less.
  ASSERT_NE(readFile(dir / "a_chr1_snpAnnot.txt"), readFile(dir / "b_chr1_snpAnnot.txt"));

  const RunResult one = runReport({"--cmPmb", "50", prefix, dir / "suffixed.txt"});
  ASSERT_EQ(one.status, 0) << one.err;
  const std::string donor = dir / "donor_";
  const RunResult pooled = runReport({"--cmPmb", "50", "--runs", runs, donor});
  ASSERT_EQ(pooled.status, 0) << pooled.err;
  const std::vector<std::string> want = reportFileNames(prefix), got = reportFileNames(donor);
  const auto afterFirstLine = [](const std::string& text) { return text.substr(text.find('\n')); };
  for (size_t i = 0; i < want.size(); ++i) {
    // The summary's first line names the prefix it was written under.
    const bool summary = got[i].ends_with("report_summary.txt");
    EXPECT_EQ(summary ? afterFirstLine(readFile(got[i])) : readFile(got[i]),
              summary ? afterFirstLine(readFile(want[i])) : readFile(want[i]))
        << got[i];
  }

  struct Bad {
    const char* what;
    std::string list;
    std::vector<std::string> args;
    std::string message;
  };
  // Ends with the tab before the lane name, so a + "\n" is a line whose third field is empty and a
  // + "x\n" is a complete one.
  const std::string a = dir / "a_" + "\t" + dir / "a.txt" + "\t";
  // CELL1 in lane "1-L" and CELL1-1 in lane "L" both become CELL1-1-L, though neither the barcodes
  // nor the lanes are equal by themselves.
  writeFile(dir / "bare.txt", "CELL1\n");
  const std::vector<Bad> bad = {
      {"barcodes equal once suffixed", dir / "a_" + "\t" + dir / "bare.txt" + "\t1-L\n" + dir / "b_" + "\t" + dir / "b.txt" + "\tL\n",
       {"--runs", runs, donor},
       "hapsweep-report: barcode 'CELL1-1-L' of lane 'L' is also one of lane '1-L' once lanes are suffixed; rename a lane\n"},
      {"an empty field", a + "\n", {"--runs", runs, donor},
       "hapsweep-report: run list '" + runs + "' line 1: an empty field (prefix<TAB>barcodeFile<TAB>lane)\n"},
      {"no lane", "# nothing\n", {"--runs", runs, donor}, "hapsweep-report: run list '" + runs + "' names no run\n"},
      {"a lane's barcode list missing", a + "x\n" + dir / "b_" + "\t" + dir / "gone.txt" + "\ty\n",
       {"--runs", runs, donor}, "hapsweep-report: cannot open barcode file '" + dir / "gone.txt" +
       "': No such file or directory\n"},
  };
  for (const Bad& b : bad) {
    writeFile(runs, b.list);
    // The pooled run above left a good report here. Its first file is removed so that finding it
    // afterwards can only mean that the failed run wrote it.
    std::filesystem::remove(got.front());
    const RunResult r = runReport(b.args);
    EXPECT_EQ(r.status, 1) << b.what;
    EXPECT_EQ(r.err, b.message) << b.what;
    EXPECT_FALSE(std::filesystem::exists(got.front())) << b.what;
  }
}

TEST_F(HandMadeRun, BadInputStopsWithOneLineNamingTheFileAndLeavesNoReport) {
  const std::string chr1 = prefix + "chr1";
  const std::string vi = readFile(chr1 + "_vi.mtx");
  const std::string total = readFile(chr1 + "_totalCount.mtx");
  const std::string seg = readFile(chr1 + "_viSegInfo.txt");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> args;
    std::string named;  // the file the message must name
  };
  const std::vector<std::string> plain = {"--chrom", "chr1,chr2", prefix, barcodes};
  // In the truncated matrix, the search from size() - 2 skips the final newline, so the whole last
  // entry goes: the size line still says 24 while 23 are left. Eight barcodes face seven columns,
  // and there any chr1 file may be the one named.
  const std::vector<Case> cases = {
      {"missing file", [&] { std::filesystem::remove(chr1 + "_vi.mtx"); }, plain, chr1 + "_vi.mtx"},
      {"unfinished size line",
       [&] { writeFile(chr1 + "_totalCount.mtx", total.substr(0, 49) + std::string(50, ' ') + total.substr(100)); },
       plain, chr1 + "_totalCount.mtx"},
      {"truncated matrix", [&] { writeFile(chr1 + "_vi.mtx", vi.substr(0, vi.rfind('\n', vi.size() - 2) + 1)); }, plain,
       chr1 + "_vi.mtx"},
      {"segments that disagree with the states",
       [&] {
         // Both texts are 27 characters long. Only the state of cell 7's last segment changes,
         // from 2 to 1, while _vi.mtx keeps 2 for those three SNPs; bounds and SNP count still
         // fit.
         std::string s = seg;
         s.replace(s.find("ithSperm6 4000 9000 5.5 3 2"), 27, "ithSperm6 4000 9000 5.5 3 1");
         writeFile(chr1 + "_viSegInfo.txt", s);
       },
       plain, chr1 + "_viSegInfo.txt"},
      {"more barcodes than columns", [&] { writeFile(barcodes, barcodeList(8)); }, plain, chr1},
      {"missing barcode list", [&] { std::filesystem::remove(barcodes); }, plain, barcodes},
      {"no chromosome under the prefix", [] {}, {dir / "elsewhere_", barcodes}, dir / "elsewhere_"},
  };
  for (const Case& c : cases) {
    // Restores the whole input first, since the case before may have removed or changed files; the
    // damage must come after it.
    SetUp();
    c.damage();
    const RunResult r = runReport(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
    EXPECT_FALSE(anyReportFile()) << c.name;
  }
}

}  // namespace
}  // namespace hapsweep
