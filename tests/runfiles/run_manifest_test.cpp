// The run manifest's text: written by hapsweep, read back by the companions.
#include <gtest/gtest.h>

#include <string>

#include "output/run_manifest.hpp"
#include "runfiles/run_manifest.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

// Both tests start from this one value: the first compares it field by field after a round trip,
// the second damages its text.
RunManifest oddManifest() {
  RunManifest m;
  m.version = "0.5.0";
  m.htslib = "1.16";
  // A file name is bytes: quotes, a tab, a line end, an escape, UTF-8 and a byte that is no UTF-8.
  m.commandLine = {"hapsweep", "--chrom", "a\"b\\c\td\ne\x1b", "caf\xc3\xa9", std::string("bad\xff\xfe", 5)};
  m.status = "failed";
  m.failure = "hapsweep: errno: 28 `No space left on device`";
  m.settings.chrom = {"chr1", "", "HLA-A*01:01"};
  m.settings.chrName = "";
  // Needs about 17 significant digits to come back as the same double; six-digit formatting would
  // lose the tail.
  m.settings.thetaREF = 0.012345678901234567;
  m.settings.cmPmb = 1e-300;
  // 123456789012 does not fit in 32 bits, so a reader that narrowed it would return another
  // number.
  m.bam = {"/data/x y.bam", 123456789012, 1797798204};
  m.barcodes.path = std::string("/data/\xff.tsv");
  m.cells = 3;
  m.checksum = "fnv1a64:0123456789abcdef";
  m.chromosomes = {{"chr1", true, 10, 8, 1, 1, 3, 20}, {"", false, 0, 0, 0, 0, 0, 0}};
  return m;
}

TEST(RunManifestText, ReadsBackWhatWasWrittenAndIsJsonForPython) {
  const RunManifest m = oddManifest();
  const std::string text = manifestJson(m);
  const RunManifest back = parseRunManifest(text, "run.json");
  EXPECT_EQ(back.commandLine, m.commandLine);
  EXPECT_EQ(back.failure, m.failure);
  EXPECT_EQ(back.settings.chrom, m.settings.chrom);
  EXPECT_EQ(back.settings.chrName, m.settings.chrName);
  // An unset sample must stay unset, while chrName, set to an empty string, must come back as it
  // was.
  EXPECT_FALSE(back.settings.sample);
  // The comparison of doubles is exact, with no tolerance, so writing and parsing may not round.
  EXPECT_EQ(back.settings.thetaREF, m.settings.thetaREF);
  EXPECT_EQ(back.settings.cmPmb, m.settings.cmPmb);
  EXPECT_EQ(back.bam.size, m.bam.size);
  EXPECT_EQ(back.barcodes.path, m.barcodes.path);
  EXPECT_EQ(back.checksum, m.checksum);
  // Asserted rather than expected because the next lines index into the vector.
  ASSERT_EQ(back.chromosomes.size(), 2u);
  EXPECT_EQ(back.chromosomes[0].droppedMaxTotalDP, 1);
  EXPECT_FALSE(back.chromosomes[1].finished);
  testing::TempDir dir;
  testing::writeFile(dir / "run.json", text);
  // Python decodes the file as strict UTF-8, so the \xff bytes in the paths and arguments may not
  // reach the text raw.
  testing::shell("python3 -c 'import json, sys; m = json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                 "assert m[\"chromosomes\"][0][\"rows\"] == 8 and m[\"inputs\"][\"barcodes\"][\"cells\"] == 3' '" +
                 (dir / "run.json") + "'");
}

TEST(RunManifestText, ADamagedManifestIsOneLineNamingIt) {
  const std::string text = manifestJson(oddManifest());
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {text.substr(0, text.size() / 2), "run.json: not a run manifest: "},
      {"[]", "run.json: not a run manifest: not a JSON object"},
      {"{\"format\": \"hapsweep-run 2\"}", "run.json: format 'hapsweep-run 2' is not 'hapsweep-run 1'"},
      {text.substr(0, text.find("  \"status\"")) + text.substr(text.find("  \"failure\"")),
       "run.json: not a run manifest: status is not a string"},
      {text + "x", "run.json: not a run manifest: text after the object at byte "},
  };
  for (const auto& c : cases) {
    // If the parser accepts the text, failureOf gives status -1 and the next check fails.
    const Failure failure = testing::failureOf([&] { parseRunManifest(c.text, "run.json"); });
    EXPECT_EQ(failure.status, 1);
    // rfind from position 0 tests for a prefix, so the parser's details or byte offset may follow.
    EXPECT_EQ(failure.message.rfind(c.message, 0), 0u) << failure.message;
    EXPECT_EQ(failure.message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace hapsweep
