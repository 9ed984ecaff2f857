#pragma once

#include <string_view>

namespace hapsweep {

// Ends the process with `status` after one line on standard error.
// Standard output is flushed first, so progress lines already printed come
// before the message in a combined log; buffered output files are flushed by
// the process exit, so they keep what was written so far.
[[noreturn]] void fatal(int status, std::string_view message);

}  // namespace hapsweep
