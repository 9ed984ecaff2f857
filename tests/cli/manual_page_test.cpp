// The manual page against the program: every option of `hapsweep -h` with
// the default that applies, and the version line.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/run_settings.hpp"
#include "support/test_support.hpp"

namespace hapsweep {
namespace {

std::string manualPage() { return testing::readFile(HAPSWEEP_SOURCE_DIR "/man/hapsweep.1"); }

// The text of the OPTIONS section: from ".SH OPTIONS" to the next ".SH".
std::string optionsSection(const std::string& page) {
  // Without this heading substr throws and the test fails. If no section follows, `end` is npos
  // and the substring runs to the end of the page.
  const auto start = page.find(".SH OPTIONS\n");
  const auto end = page.find("\n.SH ", start + 1);
  return page.substr(start, end - start);
}

// Per long option of the manual page's OPTIONS section, the text of its
// "Default:" sentence (up to the first blank, comma or full stop).
std::map<std::string, std::string> manualDefaults(const std::string& section) {
  std::map<std::string, std::string> defaults;
  std::istringstream entries(section);
  std::string line, option;
  // Both patterns capture the long name: `tag` matches \fB\-\-minDP\fR, and `shortTag` matches a
  // line that puts a one-letter option and a comma before it.
  const std::regex tag(R"(^\\fB\\-\\-(\w+)\\fR)"), shortTag(R"(^\\fB\\-\w\\fR, \\fB\\-\\-(\w+)\\fR)");
  // The lazy group leaves a closing full stop outside: "Default: 0.1. " gives 0.1. A list such as
  // "1, 2, 3" gives its first item.
  const std::regex defaultText(R"(Default: ([^ ,(]+?)[.,]? )");
  bool tagLine = false;
  std::string body;
  // Stores the entry gathered so far, so it runs when the next tag appears and once more after the
  // last line. Before the first tag there is no option and it does nothing.
  auto flush = [&] {
    if (option.empty()) return;
    std::smatch m;
    defaults[option] = std::regex_search(body, m, defaultText) ? m[1].str() : "";
  };
  while (std::getline(entries, line)) {
    std::smatch m;
    if (line == ".TP") {
      tagLine = true;
      continue;
    }
    // An option name counts as a tag only on the line right after .TP; elsewhere in the text it is
    // part of the current entry's body.
    if (tagLine && (std::regex_search(line, m, shortTag) || std::regex_search(line, m, tag))) {
      flush();
      option = m[1].str();
      body.clear();
    } else {
      // The added blank separates joined lines and also ends a default that stands last on its
      // line, which the pattern requires.
      body += line + " ";
    }
    tagLine = false;
  }
  flush();
  return defaults;
}

std::set<std::string> helpOptions() {
  testing::RunResult help = testing::runHapsweep({"-h"});
  EXPECT_EQ(help.status, 0);
  std::set<std::string> names;
  const std::regex longOption(R"(--(\w+))");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), longOption), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

TEST(ManualPage, ListsEveryOptionOfTheHelpWithTheDefaultThatApplies) {
  const auto defaults = manualDefaults(optionsSection(manualPage()));
  std::set<std::string> documented;
  for (const auto& [option, value] : defaults) documented.insert(option);
  std::set<std::string> expected = helpOptions();
  // Added by hand to the names found in the help. Comparing whole sets then catches an option
  // missing from either side.
  expected.insert("version");
  EXPECT_EQ(documented, expected);

  const RunSettings applied;
  // The integers come from RunSettings, so a changed default must be changed in the page too. The
  // fractions are literals, checked separately below, because std::to_string(0.1) would give
  // "0.100000".
  const std::map<std::string, std::string> want = {
      {"threads", std::to_string(applied.threads)},       {"minMAPQ", std::to_string(applied.minMAPQ)},
      {"baseq", std::to_string(applied.baseq)},           {"minDP", std::to_string(applied.minDP)},
      {"maxDP", std::to_string(applied.maxDP)},           {"maxTotalDP", std::to_string(applied.maxTotalDP)},
      {"minTotalDP", std::to_string(applied.minTotalDP)}, {"thetaREF", "0.1"},
      {"thetaALT", "0.9"},                                {"cmPmb", "0.1"},
      {"chrom", "1"},                                     {"chrName", "absent"},
      {"help", ""},                                       {"version", ""}};
  EXPECT_EQ(defaults, want);
  EXPECT_EQ(applied.thetaREF, 0.1);
  EXPECT_EQ(applied.thetaALT, 0.9);
  EXPECT_EQ(applied.cmPmb, 0.1);
}

TEST(ManualPage, NamesTheVersionThatTheProgramPrintsAndTheChangelogListsFirst) {
  testing::RunResult version = testing::runHapsweep({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(testing::matchesWhole(version.out, R"(hapsweep )" HAPSWEEP_VERSION R"( \(htslib [0-9][^ ()]*\)\n)"))
      << version.out;
  for (const char* page : {"/man/hapsweep.1", "/man/hapsweep-anndata.1", "/man/hapsweep-phase.1"}) {
    // The quotes are part of the search, so a longer version that merely begins with this one does
    // not match.
    EXPECT_NE(testing::readFile(std::string(HAPSWEEP_SOURCE_DIR) + page).find("\"hapsweep " HAPSWEEP_VERSION "\""),
              std::string::npos)
        << page;
  }
  const std::string changelog = testing::readFile(HAPSWEEP_SOURCE_DIR "/CHANGELOG.md");
  // The first released version's heading; changes not yet released come above it.
  auto first = changelog.find("\n## ");
  // 15 is the length of the compared text, both line ends included.
  if (first != std::string::npos && changelog.compare(first, 15, "\n## Unreleased\n") == 0) {
    first = changelog.find("\n## ", first + 1);
  }
  ASSERT_NE(first, std::string::npos);
  // Skips the four characters "\n## " and takes the text up to the next blank.
  EXPECT_EQ(changelog.substr(first + 4, changelog.find(' ', first + 4) - first - 4), HAPSWEEP_VERSION);
}

}  // namespace
}  // namespace hapsweep
