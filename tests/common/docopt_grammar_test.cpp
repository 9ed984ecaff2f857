// The short grammar handed to docopt matches every command line as the
// whole usage text does: the same values, defaults and errors.
#include <docopt/docopt.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/docopt_grammar.hpp"

namespace hapsweep {
namespace {

// Defaults sit on the first, second and third line of an option's text, and the closing paragraph
// holds decoys: a [default: 9] and a --level that belong to no option.
const char* const kUsage = R"(Does a thing to a file.

  Usage:
      tool [options] <in> [<out>]
      tool (-h | --help)

  Options:
      --level <x>          how much, with a long description that runs on
                           over a second line [default: 0.5]
      -t --threads <n>     threads [default: 4]
      --name <text>        a name, no default
      --flag               a switch
      --deep <d>           the default on the third line of its text,
                           past the second
                           [default: 7]
      -h --help            show this help

  A closing paragraph that mentions options, [default: 9] and
  --level without being an option.
)";

// Flattens one parse into a string, key=value pairs in the order of the returned map, so two
// parses compare with one EXPECT_EQ. Help and errors become text too, which makes a refused
// command line comparable by its message.
std::string parsed(const std::string& doc, const std::vector<std::string>& words) {
  try {
    std::string out;
    // docopt_parse throws where docopt::docopt would end the process; the first flag turns -h into
    // DocoptExitHelp.
    for (const auto& [key, value] : docopt::docopt_parse(doc, words, true, false, false)) {
      std::ostringstream v;
      v << value;
      out += key + "=" + v.str() + " ";
    }
    return out;
  } catch (const docopt::DocoptExitHelp&) {
    // Must precede the std::exception handler, which would also catch this type and report help as
    // an error.
    return "help";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(DocoptGrammar, MatchesAsTheWholeUsageDoes) {
  const std::string grammar = docoptGrammar(kUsage);
  // A grammar that merely returned the whole usage would pass every comparison below.
  EXPECT_LT(grammar.size(), std::string(kUsage).size() / 2);
  const std::vector<std::vector<std::string>> lines = {
      {"in.txt"},
      {"--level", "2", "-t", "8", "in.txt", "out.txt"},
      {"--threads=3", "--flag", "--name", "x", "in"},
      {"--deep", "1", "in"},
      {"-h"},
      {"--nonsense", "in"},
      {"--level"},
      {},
      {"a", "b", "c"},
  };
  for (const auto& words : lines) {
    const std::string whole = parsed(kUsage, words);
    EXPECT_EQ(parsed(grammar, words), whole) << "words: " << words.size();
  }
  // Equality alone would also hold if both texts lost a default.
  EXPECT_NE(parsed(grammar, {"in"}).find("--deep=\"7\""), std::string::npos);
  EXPECT_NE(parsed(grammar, {"in"}).find("--level=\"0.5\""), std::string::npos);
}

}  // namespace
}  // namespace hapsweep
