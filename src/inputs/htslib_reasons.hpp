#pragma once

#include <string>

namespace hapsweep {

// htslib explains a failure only in its log, which it writes to standard
// error as lines such as "[E::bcf_hdr_parse_sample_line] Could not parse ...".
// Once captured, those lines no longer reach standard error: they are kept,
// and a failure that htslib explained puts the reason into its own one line.
// Every other byte written to standard error passes straight through.
//
// Installed once, by a program's entry, before any other thread starts;
// sets htslib's log level to errors only.
void captureHtslibReasons();

// The error lines htslib has logged since the last call, without their
// tags, joined by "; " and with control bytes escaped; empty when none (or
// when the capture is not installed). Clears them. Any thread may call it.
std::string takeHtslibReason();

// Forgets what htslib has logged so far, so that a later reason belongs to
// what follows.
void clearHtslibReason();

// ": " and the reason when htslib gave one, else nothing: for the end of a
// failure's line.
std::string withHtslibReason();

}  // namespace hapsweep
