#pragma once

#include <cstdint>

#include <htslib/sam.h>

namespace hapsweep {

// The 0-based index, among the stored bases, of the read's base aligned to
// the 0-based reference position `pos0`; -1 when the read has no base there
// (a deletion, a reference skip, or outside the alignment).
int64_t readIndexAt(const bam1_t& read, int64_t pos0);

// The same walk over a bare CIGAR, for tests and fuzzing.
int64_t readIndexAt(const uint32_t* cigar, uint32_t nCigar, int64_t readPos, int64_t pos0);

}  // namespace hapsweep
