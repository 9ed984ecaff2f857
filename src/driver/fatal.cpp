/*
 * Ends the process after printing the message by its length, as a string_view promises no
 * terminator.
 */
#include "driver/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace hapsweep {

void fatal(int status, std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(status);
}

}  // namespace hapsweep
