#include "counting/read_index.hpp"

namespace hapsweep {

//   reference  r ->  ....[=====M=====][--D--][=====M=====]....
//   read       q ->       [=====M=====]       [=====M=====]
// Soft clips and insertions advance q only, deletions and reference skips
// advance r only, so q indexes the stored bases (soft clips included).
int64_t readIndexAt(const uint32_t* cigar, uint32_t nCigar, int64_t readPos, int64_t pos0) {
  int64_t r = readPos;
  int64_t q = 0;
  for (uint32_t i = 0; i < nCigar; ++i) {
    int op = bam_cigar_op(cigar[i]);
    int64_t length = bam_cigar_oplen(cigar[i]);
    int type = bam_cigar_type(op);  // bit 1: consumes the read, bit 2: the reference
    bool consumesRead = (type & 1) != 0;
    bool consumesRef = (type & 2) != 0;
    if (consumesRef && r <= pos0 && pos0 < r + length) return consumesRead ? q + (pos0 - r) : -1;
    if (consumesRead) q += length;
    if (consumesRef) r += length;
  }
  return -1;
}

}  // namespace hapsweep
