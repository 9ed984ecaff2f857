#include "counting/walk_counts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>

#include "counting/admit_snp.hpp"
#include "inputs/bam_walk.hpp"
#include "inputs/read_pool.hpp"

namespace hapsweep {
namespace {

// Records per piece when the walk runs on this thread; a segment walked on
// the pool is one piece.
constexpr size_t kInlinePieceRecords = 4096;
// Segments of about 256 KiB of compressed data: a segment that the
// counting thread walks itself while it waits holds the counting up for
// a few milliseconds only, and the segments walked ahead hold little.
constexpr uint64_t kSegmentBytes = uint64_t{256} << 10;

// A-C-G-T as the 4-bit codes of BAM sequences.
uint8_t baseCode(char base) {
  switch (base) {
    case 'A': return 1;
    case 'C': return 2;
    case 'G': return 4;
    case 'T': return 8;
    default: return 0xfe;
  }
}

// A segment walked on the pool, and what the walk gave.
struct SegmentTask {
  WalkSegment segment;
  std::vector<WalkPiece> pieces;
  WalkEnd end = WalkEnd::unusual;
  std::shared_ptr<PoolTask> task = std::make_shared<PoolTask>();
};

}  // namespace

struct OwnPass {
  ChromosomeContext& context;
  SiteList* sites = nullptr;
  bool releaseSnps = false;  // one walk, on this thread: the SNPs behind it are freed as its pieces come
  const std::function<void(const SnpSite&)>* beforeSite = nullptr;
  WalkSettings settings;
  WalkSnps snps;
  int64_t previousPos = 0;
  std::atomic<bool> givenUp{false};  // a site the walk cannot take: the rest is the read-by-read path's
  std::vector<WalkSegment> segments;
  ReadPool* pool = nullptr;  // none: the walk runs on the counting thread
  std::deque<std::unique_ptr<SegmentTask>> tasks;  // submitted, in order
  size_t submitted = 0;
  std::deque<WalkPiece> pieces;  // applied, with items not yet counted
  std::deque<size_t> cursors;    // of pieces: the first item not yet counted
  std::vector<WalkPiece> spare;
  size_t nextSnp = 0;
  size_t nextSite = 0;
  int64_t lastStart = -1;  // start of the last record applied
  bool broken = false;     // a piece came out of order: the rest is the htslib path's

  explicit OwnPass(ChromosomeContext& c) : context(c) {}
};

namespace {

using Pass = OwnPass;

void countSnp(Pass& pass, size_t snp) {
  ChromosomeContext& context = pass.context;
  const size_t site = snpSite(pass.snps, snp);
  for (; pass.nextSite <= site; ++pass.nextSite) (*pass.beforeSite)((*pass.sites)[pass.nextSite]);
  clearSnpCounts(context.counts, context.barcodes);
  int64_t depth = 0;
  for (size_t k = 0; k < pass.pieces.size(); ++k) {
    const std::vector<uint64_t>& items = pass.pieces[k].items;
    size_t& cursor = pass.cursors[k];
    for (; cursor < items.size() && itemSnp(items[cursor]) <= snp; ++cursor) {
      countItem(context.counts, itemCell(items[cursor]), itemAllele(items[cursor]));
      ++depth;
    }
  }
  while (!pass.pieces.empty() && pass.cursors.front() == pass.pieces.front().items.size()) {
    pass.spare.push_back(std::move(pass.pieces.front()));
    pass.pieces.pop_front();
    pass.cursors.pop_front();
  }
  endItemSnpCounts(context.counts, depth, context.filters, context.barcodes);
  admitCounted((*pass.sites)[site], context);
}

// Counts the SNPs whose reads have all come: those before the start of the
// last record applied (later records start there or after), or all.
void countReadySnps(Pass& pass, bool all) {
  const size_t published = pass.snps.published.load(std::memory_order_acquire);
  while (pass.nextSnp < published && (all || snpPos(pass.snps, pass.nextSnp) < pass.lastStart)) {
    countSnp(pass, pass.nextSnp++);
  }
}

void applyPiece(Pass& pass, WalkPiece& piece) {
  if (pass.broken || piece.firstStart < 0) return;
  if (piece.firstStart < pass.lastStart) {
    pass.broken = true;
    return;
  }
  for (int32_t cell : piece.readCells) activateCell(pass.context.counts, pass.context.barcodes, cell);
  pass.context.counts.listedReads += static_cast<int64_t>(piece.readCells.size());
  for (const std::string& cb : piece.unlisted) noteUnlisted(pass.context.counts, cb);
  pass.lastStart = piece.lastStart;
  if (!piece.items.empty()) {
    WalkPiece kept;
    if (!pass.spare.empty()) {
      kept = std::move(pass.spare.back());
      pass.spare.pop_back();
    }
    kept.items.clear();
    std::swap(kept.items, piece.items);
    pass.pieces.push_back(std::move(kept));
    pass.cursors.push_back(0);
  }
  countReadySnps(pass, false);
  // Behind the counting, what the rest of the pass never reads again.
  releaseSitesBefore(*pass.sites, pass.nextSite);
  if (pass.releaseSnps) releaseWalkSnpsBefore(pass.snps, std::min(pass.nextSnp, piece.snpCursor));
}

// Splits the contig's records at record starts that the index gives (the
// starts of the chunks that point queries find, one query per 16 kb window
// at most), about `bytes` of compressed data apart. Each segment's walk must
// end exactly where the next begins, so a start that is no record's start
// shows itself there.
std::vector<WalkSegment> planSegments(const AlignmentFile& file, int tid, int64_t limit, uint64_t begin,
                                      uint64_t indexedEnd, size_t threads) {
  std::vector<uint64_t> starts{begin};
  if (threads > 0) {
    const uint64_t span = (indexedEnd >> 16) - (begin >> 16);
    uint64_t bytes = kSegmentBytes;
    // A test hook: segments of a few bytes give every start the index has.
    if (const char* forced = std::getenv("HAPSWEEP_WALK_SEGMENT_BYTES")) bytes = std::max(1ULL, std::strtoull(forced, nullptr, 10));
    std::vector<uint64_t> found;
    const int64_t step = std::max<int64_t>(int64_t{1} << 14, limit / 4096);
    for (int64_t at = step; span > bytes && at < limit; at += step) {
      HtsIterator itr(sam_itr_queryi(file.idx.get(), tid, at, at + 1));
      if (!itr) continue;
      for (int i = 0; i < itr->n_off; ++i) found.push_back(itr->off[i].u);
    }
    std::sort(found.begin(), found.end());
    for (uint64_t start : found) {
      if (start < indexedEnd && (start >> 16) >= (starts.back() >> 16) + bytes && start > starts.back()) {
        starts.push_back(start);
      }
    }
  }
  std::vector<WalkSegment> segments;
  for (size_t k = 0; k < starts.size(); ++k) {
    const bool last = k + 1 == starts.size();
    segments.push_back({starts[k], last ? 0 : starts[k + 1], last});
  }
  return segments;
}

void submitNext(Pass& pass) {
  auto task = std::make_unique<SegmentTask>();
  task->segment = pass.segments[pass.submitted++];
  task->segment.snpFloor = pass.nextSnp;
  SegmentTask* raw = task.get();
  Pass* owner = &pass;
  raw->task->run = [raw, owner] {
    raw->end = walkSegment(*owner->context.alignments.own, raw->segment, owner->settings, owner->snps, SIZE_MAX,
                           [raw](WalkPiece& piece) {
                             raw->pieces.push_back(std::move(piece));
                             piece = WalkPiece{};
                           });
  };
  submitTask(*pass.pool, raw->task);
  pass.tasks.push_back(std::move(task));
}

// Segments walked ahead of the counting, so the pool stays busy while the
// results wait in bounded memory: with two per thread, a thread that
// finishes a segment finds another queued while the counting thread walks
// one of its own.
size_t segmentsAhead(const Pass& pass) { return 2 * pass.pool->threads.size() + 2; }

// Applies the segments in order as they finish; false at the first that
// did not end as it must.
bool countFromPool(Pass& pass) {
  while (!pass.tasks.empty()) {
    finishTask(*pass.pool, pass.tasks.front()->task);
    std::unique_ptr<SegmentTask> done = std::move(pass.tasks.front());
    pass.tasks.pop_front();
    if (pass.submitted < pass.segments.size()) submitNext(pass);
    for (WalkPiece& piece : done->pieces) applyPiece(pass, piece);
    if (done->end != WalkEnd::done || pass.broken) return false;
    // What no segment still walked or to come reads again: the SNPs below
    // the floor of the oldest one (floors rise with the segments).
    releaseWalkSnpsBefore(pass.snps, pass.tasks.empty() ? pass.nextSnp : pass.tasks.front()->segment.snpFloor);
  }
  return true;
}

bool countHere(Pass& pass) {
  pass.releaseSnps = true;
  const WalkEnd end = walkSegment(*pass.context.alignments.own, pass.segments.front(), pass.settings, pass.snps,
                                  kInlinePieceRecords, [&](WalkPiece& piece) { applyPiece(pass, piece); });
  return end == WalkEnd::done && !pass.broken;
}

}  // namespace

void OwnPassDeleter::operator()(OwnPass* pass) const {
  abandonWalk(pass->snps);
  for (auto& task : pass->tasks) cancelTask(*pass->pool, task->task);
  std::unique_ptr<OwnPass> owned(pass);
}

OwnPassHandle startOwnPass(ChromosomeContext& context) {
  AlignmentFile& file = context.alignments;
  if (!file.own || !file.forwardReads || !isPlainContig(file, context.chrom)) return nullptr;
  if (cellCount(context.barcodes) >= kMaxItemCells) return nullptr;
  const int tid = sam_hdr_name2tid(file.hdr.get(), context.chrom.c_str());
  const int64_t limit = sam_hdr_tid2len(file.hdr.get(), tid);
  if (limit <= 0) return nullptr;
  HtsIterator itr(sam_itr_queryi(file.idx.get(), tid, 0, limit));
  if (!itr || itr->n_off <= 0 || itr->off == nullptr) return nullptr;
  OwnPassHandle pass(std::make_unique<OwnPass>(context).release());
  WalkSettings& settings = pass->settings;
  settings.tid = tid;
  settings.limit = limit;
  settings.targets = file.hdr->n_targets;
  settings.minMAPQ = context.filters.minMAPQ;
  settings.baseq = context.filters.baseq;
  settings.indexedEnd = itr->off[itr->n_off - 1].v;
  settings.barcodes = &context.barcodes;
  static std::atomic<uint64_t> passes{0};
  settings.pass = ++passes;
  startItemCounts(context.counts, context.barcodes);
  const size_t threads = file.pool != nullptr ? file.pool->threads.size() : 0;
  pass->segments = planSegments(file, tid, limit, itr->off[0].u, settings.indexedEnd, threads);
  if (threads > 0 && pass->segments.size() > 1) {
    pass->pool = file.pool;
    while (pass->submitted < pass->segments.size() && pass->submitted < segmentsAhead(*pass)) submitNext(*pass);
  }
  return pass;
}

void feedOwnPass(OwnPass& pass, const SnpSite& site, size_t index) {
  if (pass.givenUp) return;
  if (site.pos0 < pass.previousPos || site.pos0 >= pass.settings.limit || index > UINT32_MAX ||
      !addWalkSnp(pass.snps, site.pos0, baseCode(site.bases.ref), baseCode(site.bases.alt),
                  static_cast<uint32_t>(index))) {
    pass.givenUp = true;
    abandonWalk(pass.snps);
    return;
  }
  pass.previousPos = site.pos0;
}

void closeOwnPassFeed(OwnPass& pass) { publishWalkSnps(pass.snps, true); }

bool ownPassWalksOnPool(const OwnPass& pass) { return pass.pool != nullptr; }

size_t admitWithOwnPass(OwnPass* pass, SiteList& sites, const std::function<void(const SnpSite&)>& beforeSite,
                        const std::function<void()>& waitForQuery) {
  if (pass == nullptr) return 0;
  pass->sites = &sites;
  pass->beforeSite = &beforeSite;
  bool whole = pass->pool != nullptr ? countFromPool(*pass) : pass->snps.added > 0 && countHere(*pass);
  waitForQuery();
  // A site that came out of order gave the walks up; what they counted
  // before it stands.
  if (pass->givenUp) whole = false;
  if (whole) countReadySnps(*pass, true);
  return pass->nextSite;
}

}  // namespace hapsweep
