#pragma once

#include <cstdint>

#include <htslib/sam.h>

namespace hapsweep {

// The 0-based index, among the stored bases, of the read's base aligned to
// the 0-based reference position `pos0`; -1 when the read has no base there
// (a deletion, a reference skip, or outside the alignment).
int64_t readIndexAt(const uint32_t* cigar, uint32_t nCigar, int64_t readPos, int64_t pos0);

// Inline for the usual read, one M (or = or X) operation: the walk's answer
// without the walk.
inline int64_t readIndexAt(const bam1_t& read, int64_t pos0) {
  const uint32_t* cigar = bam_get_cigar(&read);
  if (read.core.n_cigar == 1 && bam_cigar_type(bam_cigar_op(cigar[0])) == 3) {
    const int64_t offset = pos0 - read.core.pos;
    return offset >= 0 && offset < bam_cigar_oplen(cigar[0]) ? offset : -1;
  }
  return readIndexAt(cigar, read.core.n_cigar, read.core.pos, pos0);
}

}  // namespace hapsweep
