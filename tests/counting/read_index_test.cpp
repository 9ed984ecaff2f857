/*
 * Checks how a reference position maps to an index into a read's bases through its CIGAR. Text
 * CIGARs are packed into BAM operations, which one test gives to the array form of readIndexAt
 * with a table of expected answers. The other test builds BAM records from such text and holds the
 * record form to the array form's answers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "counting/read_index.hpp"

namespace hapsweep {
namespace {

std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> ops;
  uint32_t length = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      length = length * 10 + static_cast<uint32_t>(c - '0');
      continue;
    }
    // A letter's place in this string is its BAM operation code, so the order must stay: "10M"
    // packs length 10 with code 0, "5I" length 5 with code 1. The text may hold only these nine
    // letters.
    ops.push_back(bam_cigar_gen(length, static_cast<uint32_t>(std::string("MIDNSHP=X").find(c))));
    length = 0;
  }
  return ops;
}

struct IndexCase {
  const char* cigar;
  int64_t pos0;
  int64_t expected;  // -1: no base at the position
};

TEST(ReadIndexAt, WalksTheCigarFromReadStart100) {
  // In 10M5I40M, position 109 is base 9; the insertion takes bases 10 to 14 without moving along
  // the reference, so 110 is base 15.
  const IndexCase cases[] = {
      {"50M", 120, 20},       {"50M", 99, -1},         {"50M", 150, -1},       {"50M", 149, 49},
      {"10M5I40M", 109, 9},   {"10M5I40M", 110, 15},   {"10M5D40M", 110, -1},  {"10M5D40M", 114, -1},
      {"10M5D40M", 115, 10},  {"10M5000N40M", 4000, -1}, {"10M5000N40M", 5110, 10},
      {"5S45M", 100, 5},      {"45M5S", 144, 44},      {"45M5S", 145, -1},     {"3H5S45M", 100, 5},
      {"10M2P10M", 112, 12},  {"5=1X4=", 105, 5},      {"5=1X4=", 109, 9},     {"", 100, -1},
      {"5S", 100, -1},        {"20I", 100, -1},
  };
  for (const IndexCase& c : cases) {
    auto ops = parseCigar(c.cigar);
    EXPECT_EQ(readIndexAt(ops.data(), static_cast<uint32_t>(ops.size()), 100, c.pos0), c.expected)
        << c.cigar << " at " << c.pos0;
  }
}

// The read form takes a shortcut for one-operation CIGARs; it must give the
// walk's answer at every position around the read, for every kind of op.
TEST(ReadIndexAt, ReadFormAgreesWithTheWalk) {
  for (const char* text : {"30M", "30=", "30X", "30D", "30N", "30S", "30I", "", "10M5D15M"}) {
    auto ops = parseCigar(text);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> read(bam_init1(), bam_destroy1);
    // bam_set1 refuses a mapped read whose bases differ in number from the CIGAR's query length:
    // 10M5D15M needs 25, 30D none.
    const std::string seq(static_cast<size_t>(bam_cigar2qlen(static_cast<int>(ops.size()), ops.data())), 'A');
    ASSERT_GE(bam_set1(read.get(), 1, "r", 0, 0, 100, 60, ops.size(), ops.data(), -1, -1, 0, seq.size(), seq.c_str(),
                       nullptr, 0),
              0);
    for (int64_t pos0 = 95; pos0 < 140; ++pos0) {
      EXPECT_EQ(readIndexAt(*read, pos0), readIndexAt(ops.data(), static_cast<uint32_t>(ops.size()), 100, pos0))
          << text << " at " << pos0;
    }
  }
}

}  // namespace
}  // namespace hapsweep
