#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_settings.hpp"

namespace hapsweep {
namespace {

TEST(ChromosomeLine, QuotesAndEscapesEveryName) {
  struct Case {
    std::vector<std::string> names;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, "@[]"},
      {{"1", "2"}, R"(@["1", "2"])"},
      {{"", " 2", "chrX"}, R"(@["", " 2", "chrX"])"},
      {{"a\"b", "'", "\\"}, R"(@["a\"b", "\'", "\\"])"},
      // Bytes 7..13 and 27 have letter escapes; 13 is \c, 27 is \e.
      {{"\a\b\t\n\v\f\r\x1b"}, R"(@["\a\b\t\n\v\f\c\e"])"},
      // Other control bytes and 127: \x with two upper-case hex digits.
      {{std::string("\0\x01\x06\x0e\x1a\x1f\x7f", 7)}, R"(@["\x00\x01\x06\x0E\x1A\x1F\x7F"])"},
      // Bytes from 128 up are written as themselves.
      {{"\x80\xff\xc3\xa9"}, "@[\"\x80\xff\xc3\xa9\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chromosomeLine(c.names), c.line) << c.line;
  }
}

TEST(SettingsLine, ShowsMapqAndBaseQuality) {
  EXPECT_EQ(settingsLine(RunSettings{}), "min mapq 20 min base qual 13");
  RunSettings settings;
  settings.minMAPQ = -3;
  settings.baseq = 0;
  EXPECT_EQ(settingsLine(settings), "min mapq -3 min base qual 0");
}

}  // namespace
}  // namespace hapsweep
