#pragma once

#include <string>
#include <string_view>

namespace hapsweep {

// What docopt needs of a usage text: its "Usage:" section, and each option
// of its "Options:" section as its first line's names and argument with
// only the option's "[default: ...]" for a description. docopt matches a
// command line the same against either text; the short one parses in half
// the time (docopt's regular expressions walk every description), which is
// most of a companion's start-up.
std::string docoptGrammar(std::string_view usage);

}  // namespace hapsweep
