#pragma once

#include <string>
#include <string_view>

namespace hapsweep {

// The usage text, byte for byte: the docopt grammar of the
// command line and, trimmed, the help text. It begins with two blanks before
// "Obtain", the --minTotalDP line ends with ten blanks, and it ends with a
// line end followed by two blanks.
extern const std::string_view kUsageText;

// The help text written to standard output for -h/--help: the usage text
// without its leading and trailing whitespace, plus one line end.
std::string helpText();

// The usage section written to standard error for a command line that does
// not match: from "Usage:" up to the first blank line, surrounding whitespace
// removed, plus one line end.
std::string usageSectionText();

// The line that `hapsweep --version` prints: "hapsweep <version> (htslib
// <version>)" with this build's version and the run-time htslib's, plus
// one line end.
std::string versionText();

}  // namespace hapsweep
