// The own reader's checks of each BGZF block: whatever htslib's reader would
// refuse, or read differently, comes back as unusual, never as data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "inputs/bgzf_reader.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

using testing::Block;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// What reading `bytes` block by block from the start gives: one letter per
// block (b: data, e: end-of-file marker, u: unusual, then the reading stops)
// and the inflated bytes.
std::pair<std::string, std::string> readAll(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir / "file.gz";
  writeFile(path, bytes);
  auto file = openBgzfFile(path);
  EXPECT_TRUE(file);
  BlockReader reader;
  startBlockReader(reader, *file, 0);
  Decompressor inflater = newDecompressor();
  std::vector<uint8_t> out;
  size_t filled = 0;
  std::string results;
  for (;;) {
    BlockPlace place;
    const BlockResult result = inflateNextBlock(reader, inflater, out, filled, place);
    results += result == BlockResult::block ? 'b' : result == BlockResult::end ? 'e' : 'u';
    if (result != BlockResult::block) break;
  }
  return {results, std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(filled))};
}

TEST(BgzfReader, ChecksEveryBlockAndTheEndOfFileMarker) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  writeFile(dir / "text", text);
  testing::shell("bgzip -c '" + (dir / "text") + "' > '" + (dir / "text.gz") + "'");
  const std::string packed = readFile(dir / "text.gz");
  const std::vector<Block> blocks = testing::bgzfBlocks(packed);
  ASSERT_EQ(blocks.size(), 3u);  // two of data, the end-of-file marker
  const Block first = blocks[0];
  const std::string marker = packed.substr(blocks[2].offset);

  const auto intact = readAll(dir, packed);
  EXPECT_EQ(intact.first, "bbe");
  EXPECT_EQ(intact.second, text);

  auto changed = [&](size_t at, char by) {
    std::string bytes = packed;
    bytes[at] = static_cast<char>(bytes[at] ^ by);
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* results;
  } cases[] = {
      {"CRC32 of the first block changed", changed(first.offset + first.length - 8, 1), "u"},
      {"ISIZE of the first block one more", changed(first.offset + first.length - 4, 1), "u"},
      {"deflate data damaged", changed(first.offset + first.length / 2, 0x55), "u"},
      {"extra field not BC", changed(first.offset + 12, 1), "u"},
      {"cut in the second block", packed.substr(0, blocks[1].offset + blocks[1].length / 2), "bu"},
      {"no end-of-file marker", packed.substr(0, blocks[2].offset), "bbu"},
      {"an empty block before the end",
       packed.substr(0, blocks[1].offset) + marker + packed.substr(blocks[1].offset), "bu"},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(dir, c.bytes).first, c.results) << c.name;
}

}  // namespace
}  // namespace hapsweep
