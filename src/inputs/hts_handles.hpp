#pragma once

#include <memory>

#include <htslib/hts.h>
#include <htslib/sam.h>
#include <htslib/tbx.h>
#include <htslib/thread_pool.h>
#include <htslib/vcf.h>

namespace hapsweep {

// One owner for every htslib object: each handle frees its object with the
// matching htslib destroy function.
struct HtsCloser { void operator()(htsFile* f) const { hts_close(f); } };
struct SamHeaderDestroyer { void operator()(sam_hdr_t* h) const { sam_hdr_destroy(h); } };
struct BamRecordDestroyer { void operator()(bam1_t* b) const { bam_destroy1(b); } };
struct IndexDestroyer { void operator()(hts_idx_t* i) const { hts_idx_destroy(i); } };
struct IteratorDestroyer { void operator()(hts_itr_t* i) const { hts_itr_destroy(i); } };
struct BcfRecordDestroyer { void operator()(bcf1_t* r) const { bcf_destroy(r); } };
struct BcfHeaderDestroyer { void operator()(bcf_hdr_t* h) const { bcf_hdr_destroy(h); } };
struct TabixDestroyer { void operator()(tbx_t* t) const { tbx_destroy(t); } };
struct ThreadPoolDestroyer { void operator()(hts_tpool* p) const { hts_tpool_destroy(p); } };
struct KstringFreer { void operator()(kstring_t* s) const { ks_free(s); } };

using HtsFile = std::unique_ptr<htsFile, HtsCloser>;
using SamHeader = std::unique_ptr<sam_hdr_t, SamHeaderDestroyer>;
using BamRecord = std::unique_ptr<bam1_t, BamRecordDestroyer>;
using HtsIndex = std::unique_ptr<hts_idx_t, IndexDestroyer>;
using HtsIterator = std::unique_ptr<hts_itr_t, IteratorDestroyer>;
using BcfRecord = std::unique_ptr<bcf1_t, BcfRecordDestroyer>;
using BcfHeader = std::unique_ptr<bcf_hdr_t, BcfHeaderDestroyer>;
using TabixIndex = std::unique_ptr<tbx_t, TabixDestroyer>;
using HtsThreadPool = std::unique_ptr<hts_tpool, ThreadPoolDestroyer>;

// Decompression for `file`: a BGZF file on the run's shared pool when there
// is one, else on `threads` workers of its own (none for 0). 0 when set up.
// Other files keep threads of their own: htslib 1.16 does not free the
// parser state it makes for a text file on a pool it does not own.
inline int setDecompression(htsFile* file, int threads, htsThreadPool* pool) {
  if (pool != nullptr && hts_get_format(file)->compression == bgzf) {
    return hts_set_opt(file, HTS_OPT_THREAD_POOL, pool);
  }
  return threads != 0 ? hts_set_threads(file, threads) : 0;
}

}  // namespace hapsweep
