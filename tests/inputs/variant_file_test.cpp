#include <gtest/gtest.h>

#include "inputs/variant_file.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::TempDir;

std::vector<int64_t> positionsOf(VariantFile& file, const std::string& region) {
  std::vector<int64_t> positions;
  querySnps(file, region, [&](const bcf1_t& record) { positions.push_back(record.pos + 1); });
  return positions;
}

TEST(QuerySnps, TabixAndCsiQueriesAndTheWholeFile) {
  TempDir dir;
  testing::makeVcfGz(testing::fixture("tiny.vcf"), dir / "t.vcf.gz");
  testing::makeBcf(testing::fixture("tiny.vcf"), dir / "t.bcf");
  const std::vector<int64_t> chr1{100, 300, 500, 700, 900, 1100, 1300, 1500}, chr2{200, 600, 1000};
  for (const char* name : {"t.vcf.gz", "t.bcf"}) {
    VariantFile file = openVariantFile(dir / name, 0);
    EXPECT_EQ(positionsOf(file, "chr1"), chr1) << name;
    EXPECT_EQ(positionsOf(file, "chr1:250-700"), std::vector<int64_t>({300, 500, 700})) << name;
    EXPECT_EQ(positionsOf(file, "chr9"), std::vector<int64_t>{}) << name;
    EXPECT_EQ(positionsOf(file, "chr2"), chr2) << name;
    closeVariantFile(file);
  }
  VariantFile whole = openVariantFile(dir / "t.vcf.gz", 2);
  std::vector<int64_t> all = chr1;
  all.insert(all.end(), chr2.begin(), chr2.end());
  EXPECT_EQ(positionsOf(whole, "*"), all);
  EXPECT_EQ(positionsOf(whole, "-3"), std::vector<int64_t>{});  // the file is read to its end
}

}  // namespace
}  // namespace hapsweep
