// Our per-cell counts against an independent pileup engine on the noisy
// fixture: samtools mpileup with the same read filters, its CB column naming
// each read's cell.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;
using Key = std::tuple<std::string, int64_t, std::string>;  // contig, POS, barcode
using Tally = std::map<Key, std::pair<int64_t, int64_t>>;   // total, alt

// Empty parts in the middle are kept, but a trailing separator adds none: "a\nb\n" gives two
// parts, so a file's final newline makes no extra line.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
  return parts;
}

// One entry per read in a pileup base column: its base, upper-cased, or a
// marker for a deletion ('*', '#') or reference skip ('<', '>').
std::vector<char> pileupBases(const std::string& column) {
  std::vector<char> bases;
  for (size_t i = 0; i < column.size(); ++i) {
    char c = column[i];
    if (c == '^') {
      // That character can itself be '$', '+' or '-', so it must be skipped before it is taken for
      // a marker.
      ++i;  // the mapping quality of a starting read
    } else if (c == '$') {
    } else if (c == '+' || c == '-') {
      // The inserted or deleted letters are no read's base at this position. In "A+2AG" the length
      // is 2 and i moves from the digit to the G, so only the first A is kept.
      size_t length = 0;
      while (i + 1 < column.size() && std::isdigit(static_cast<unsigned char>(column[i + 1]))) {
        length = length * 10 + static_cast<size_t>(column[++i] - '0');
      }
      i += length;
    } else {
      bases.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return bases;
}

struct Snp {
  char ref, alt;
};

// Keyed by contig and 1-based POS, as mpileup prints them. Only the first letter of REF and ALT is
// kept, and a later record at the same position replaces an earlier one.
std::map<std::pair<std::string, int64_t>, Snp> readSnps(const std::string& vcf) {
  std::map<std::pair<std::string, int64_t>, Snp> snps;
  std::stringstream in(testing::readFile(vcf));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, '\t');
    snps[{f[0], std::stoll(f[1])}] = {f[3][0], f[4][0]};
  }
  return snps;
}

Tally tallyPileup(const std::string& pileup, const std::map<std::pair<std::string, int64_t>, Snp>& snps,
                  const std::set<std::string>& cells) {
  Tally tally;
  std::stringstream in(pileup);
  for (std::string line; std::getline(in, line);) {
    auto f = split(line, '\t');
    auto snp = snps.find({f[0], std::stoll(f[1])});
    // Seven columns are needed because the barcodes come last, after the bases and their
    // qualities.
    if (snp == snps.end() || f.size() < 7) continue;
    auto bases = pileupBases(f[4]);
    auto barcodes = split(f[6], ',');
    // Bases and barcodes are paired by index, so one misread marker would shift each later read to
    // another cell.
    EXPECT_EQ(bases.size(), barcodes.size()) << line;
    for (size_t i = 0; i < bases.size() && i < barcodes.size(); ++i) {
      if (!cells.count(barcodes[i])) continue;
      auto& [total, alt] = tally[{f[0], snp->first.second, barcodes[i]}];
      // A third base or a deletion adds 0 but still creates the entry.
      total += bases[i] == snp->second.ref || bases[i] == snp->second.alt;
      alt += bases[i] == snp->second.alt;
    }
  }
  // Drops cells whose reads showed neither allele, because tallyOutputs skips zero totals and the
  // maps must have equal keys.
  for (auto it = tally.begin(); it != tally.end();) it = it->second.first == 0 ? tally.erase(it) : std::next(it);
  return tally;
}

Tally tallyOutputs(const std::string& prefix, const std::string& contig, const std::vector<std::string>& cells) {
  auto annot = split(testing::readFile(prefix + contig + "_snpAnnot.txt"), '\n');
  auto totals = split(testing::readFile(prefix + contig + "_totalCount.mtx"), '\n');
  auto alts = split(testing::readFile(prefix + contig + "_altCount.mtx"), '\n');
  Tally tally;
  // Skips the banner and the size line. Both matrices are read at the same index, so they must
  // list their entries in the same order.
  for (size_t i = 2; i < totals.size(); ++i) {
    int64_t row, col, total, alt;
    std::sscanf(totals[i].c_str(), "%ld %ld %ld", &row, &col, &total);
    std::sscanf(alts[i].c_str(), "%*d %*d %ld", &alt);
    if (total == 0) continue;
    int64_t pos = std::stoll(split(annot[static_cast<size_t>(row)], '\t')[0]);
    tally[{contig, pos, cells[static_cast<size_t>(col - 1)]}] = {total, alt};
  }
  return tally;
}

TEST(PileupAgreement, PerCellCountsMatchMpileupOnNoisyReads) {
  TempDir dir;
  std::string bam = dir / "noisy.bam", vcf = dir / "noisy.vcf.gz";
  testing::makeBam(testing::fixture("noisy.sam"), bam);
  testing::makeVcfGz(testing::fixture("noisy.vcf"), vcf);
  std::string barcodes = testing::fixture("noisy_barcodes.txt");
  auto cells = split(testing::readFile(barcodes), '\n');
  std::set<std::string> cellSet(cells.begin(), cells.end());

  std::string prefix = dir / "out_";
  // The depth windows are opened wide so that only the read filters, 20 and 13 as for mpileup
  // below, decide what counts.
  auto run = testing::runHapsweep({"--chrom", "chrA,chrB", "--minMAPQ", "20", "--baseq", "13", "--minTotalDP", "0",
                                   "--maxTotalDP", "100000", "--minDP", "-1", "--maxDP", "100000", bam, vcf, barcodes,
                                   prefix});
  ASSERT_EQ(run.status, 0) << run.err;

  std::string pileupPath = dir / "pileup.txt";
  // mpileup's defaults would drop reads: -B leaves base qualities unadjusted, -x counts both
  // overlapping mates, -A keeps orphans, -d 0 lifts the depth cap, and --ff replaces a default
  // mask that also excludes secondary and QC-fail reads.
  testing::shell("samtools mpileup -B -x -A -d 0 --ff UNMAP,DUP -q 20 -Q 13 --output-extra CB '" + bam + "' > '" +
                 pileupPath + "'");
  auto snps = readSnps(testing::fixture("noisy.vcf"));
  Tally expected = tallyPileup(testing::readFile(pileupPath), snps, cellSet);
  Tally ours = tallyOutputs(prefix, "chrA", cells);
  Tally oursB = tallyOutputs(prefix, "chrB", cells);
  // insert keeps existing keys, but none can clash because the contig is part of the key.
  ours.insert(oursB.begin(), oursB.end());
  EXPECT_GT(expected.size(), 100u);  // the comparison has substance
  EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace hapsweep
