#include "driver/chromosome_sweep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>

#include "common/failure.hpp"
#include "common/held_output.hpp"
#include "counting/admit_snp.hpp"
#include "driver/progress.hpp"
#include "hmm/decoded_states.hpp"
#include "inputs/read_pool.hpp"
#include "output/output_set.hpp"

namespace hapsweep {
namespace {

// Thrown between two SNPs of a chromosome whose work no longer counts.
struct Stopped {};

constexpr const char* kSuffixes[] = {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx",
                                     "_viSegInfo.txt"};

bool isRegularFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// By place in the list: whether an earlier place writes the same files
// (the chromosome is listed again). Such a place runs after all before it
// have been written, as on one thread, where the later sweep replaces the
// earlier files.
std::vector<char> writesEarlierFiles(const std::vector<std::string>& chromosomes, const std::string& prefix) {
  std::vector<char> repeated;
  std::set<std::string> seen;
  for (const std::string& chrom : chromosomes) {
    std::string key = std::filesystem::path(prefix + chrom + kSuffixes[0]).lexically_normal().string();
    repeated.push_back(seen.insert(key).second ? 0 : 1);
  }
  return repeated;
}

// The files of a chromosome that ran beside the one that failed and whose
// work no longer counts; the run on one thread would never have made them.
// A first file locked ahead is emptied rather than removed: the lock must
// stay on the file that a later sweep of the chromosome writes.
void removeOutputFiles(const std::string& prefix, const std::string& chrom, SetLocks& locks) {
  for (const char* suffix : kSuffixes) {
    const std::string path = prefix + chrom + suffix;
    if (!releaseSetFile(locks, path)) std::remove(path.c_str());
  }
}

struct WorkerHandles {
  AlignmentFile alignments;
  VariantFile variants;
};

// Handles for workers 1 and up; fewer when the system refuses more.
std::vector<WorkerHandles> openWorkerHandles(size_t extra, const SweepInputs& inputs) {
  std::vector<WorkerHandles> handles;
  for (size_t i = 0; i < extra; ++i) {
    std::optional<AlignmentFile> alignments = reopenAlignmentFile(inputs.alignments, nullptr);
    std::optional<VariantFile> variants = reopenVariantFile(inputs.variants, nullptr);
    if (!alignments || !variants) break;
    handles.push_back({std::move(*alignments), std::move(*variants)});
  }
  return handles;
}

// The variant handle of the run on one thread, replayed: the records of
// the list's places parsed again in list order. htslib's parser adds a
// definition to the header for each tag the header lacks, with an error
// code in the record that brought it, so whether a query ends with such a
// code depends on the places swept on the same handle before it.
struct ReplayedVariants {
  std::optional<VariantFile> file;
  size_t places = 0;  // places replayed so far
};

// Brings the replayed handle to the state after the first `places` places;
// false when no handle can be had or the replay fails.
bool replayPlaces(ReplayedVariants& replay, const std::vector<std::string>& chromosomes, size_t places,
                  const VariantFile& opened) {
  if (!replay.file) replay.file = reopenVariantFile(opened, nullptr);
  if (!replay.file) return false;
  HeldOutput unused;  // the warnings of the replay are not the run's
  HoldOutput hold(unused);
  try {
    for (; replay.places < places; ++replay.places) {
      querySnps(*replay.file, chromosomes[replay.places], [](const bcf1_t&) {});
    }
  } catch (const Failure&) {
    replay.file.reset();
    return false;
  }
  return true;
}

// The record buffer's error code after `place` on the run's one handle;
// `fallback` when no handle can be had.
int errcodeOnOneHandle(ReplayedVariants& replay, const std::vector<std::string>& chromosomes, size_t place,
                       const VariantFile& opened, int fallback) {
  if (!replayPlaces(replay, chromosomes, place + 1, opened)) return fallback;
  return replay.file->record->errcode;
}

// The warning that ends the query of a place, as the run on one thread
// writes it: the last text to standard error the place wrote.
void replaceQueryWarning(HeldOutput& held, int written, int wanted) {
  for (auto it = held.texts.rbegin(); it != held.texts.rend(); ++it) {
    if (it->stream != StandardStream::err) continue;
    if (it->text != errcodeWarning(written)) return;
    if (wanted != 0) {
      it->text = errcodeWarning(wanted);
    } else {
      held.texts.erase(std::next(it).base());
    }
    return;
  }
}

// Cells per decoding task, and tasks decoded ahead of the writing: the text
// waiting to be written stays at a few cells' per thread.
constexpr size_t kCellsPerDecodeTask = 4;

struct DecodeTask {
  std::span<const ChainTail* const> cells;
  std::string vi, segments;  // their text
  std::shared_ptr<PoolTask> task = std::make_shared<PoolTask>();
};

// Tasks still queued or running when the writing stops early are taken
// back before what they read goes away.
struct DecodeTasks {
  ReadPool& pool;
  std::deque<std::unique_ptr<DecodeTask>> queue;
  ~DecodeTasks() {
    for (auto& task : queue) cancelTask(pool, task->task);
  }
};

// writeDecodedStates with the cells' chains decoded on the run's read pool,
// a few cells per task, and their text written in cell order: the same bytes.
void writeDecodedStatesOnPool(const CellChains& chains, const ModelParams& model, OutputFile& vi,
                              OutputFile& viSegInfo, ReadPool& pool) {
  const std::vector<const ChainTail*> cells = decodedCells(chains);
  const std::span<const ChainTail* const> all(cells);
  DecodeTasks tasks{pool, {}};
  size_t next = 0;
  auto submitNext = [&] {
    auto task = std::make_unique<DecodeTask>();
    const size_t count = std::min(kCellsPerDecodeTask, cells.size() - next);
    task->cells = all.subspan(next, count);
    next += count;
    DecodeTask* raw = task.get();
    raw->task->run = [&chains, &model, raw] { appendDecodedCells(chains, model, raw->cells, raw->vi, raw->segments); };
    submitTask(pool, raw->task);
    tasks.queue.push_back(std::move(task));
  };
  const size_t ahead = pool.threads.size() + 1;
  while (next < cells.size() && tasks.queue.size() < ahead) submitNext();
  while (!tasks.queue.empty()) {
    finishTask(pool, tasks.queue.front()->task);
    std::unique_ptr<DecodeTask> done = std::move(tasks.queue.front());
    tasks.queue.pop_front();
    if (next < cells.size()) submitNext();
    writeText(vi, done->vi);
    writeText(viSegInfo, done->segments);
  }
}

}  // namespace

size_t chromosomeWorkers(const std::vector<std::string>& chromosomes, const RunSettings& settings) {
  if (settings.threads <= 0 || chromosomes.size() < 2) return 1;
  for (const std::string& chrom : chromosomes) {
    if (chrom == "*" || chrom == "-3") return 1;
  }
  if (!isRegularFile(settings.bam) || !isRegularFile(settings.vcf)) return 1;
  return std::min(static_cast<size_t>(settings.threads), chromosomes.size());
}

void sweepChromosome(const std::string& chrom, const RunSettings& settings, SweepInputs inputs,
                     SweepOutcome& run, const ItemStop& stop) {
  CellChains cellChains;  // per-cell state is made as cells meet their first read
  OutputSet output = openOutputSet(settings.outPrefix, chrom, inputs.locks, &run.filesOpened);
  // From two threads up the counting thread is the pass's critical path:
  // the rows' text goes to a thread of its own.
  if (settings.threads >= 2) startRowText(output);
  ModelParams model{settings.thetaREF, settings.thetaALT, settings.cmPmb, {}};
  tabulateEmissions(model);
  ChromosomeContext context{chrom,
                            inputs.alignments,
                            inputs.barcodes,
                            {settings.minMAPQ, settings.baseq, settings.minTotalDP, settings.maxTotalDP},
                            settings.minDP,
                            settings.maxDP,
                            model,
                            output,
                            cellChains,
                            {},
                            0,
                            0};
  restartReads(inputs.alignments);
  Progress progress = startProgress(chrom);
  ChromosomeCounts& counts = run.tally.counts;
  counts = ChromosomeCounts{chrom};
  // A VCF of the donor alone, given without --sample: its genotypes are
  // checked only to tell the user what --sample would have dropped.
  const bool checkOnlySample = inputs.variants.sampleIndex < 0 && bcf_hdr_nsamples(inputs.variants.header.get()) == 1;
  SnpSites sites;
  // May run on the records' own thread: what it counts is read only after
  // endSnpSites.
  readSnpSites(sites, inputs.variants, context, [&](const VariantRecord& record) {
    if (stop.requested()) throw Stopped{};
    run.readSnps = true;
    ++counts.snpRecords;
    if (checkOnlySample && !heterozygousInFirst(inputs.variants, record)) ++run.tally.notHeterozygous;
  });
  admitSnpSites(sites, context, [&](const SnpSite& site) {
    if (stop.requested()) throw Stopped{};
    tickProgress(progress, site.pos0 + 1, output.snpRowCount);
  });
  // Every row is on disk before anything the query held is given out, and
  // before the chains' text: the files fill in the same order as when one
  // thread writes them all.
  finishRowText(output);
  endSnpSites(sites);
  endProgress(progress);
  run.endErrcode = inputs.variants.record->errcode;
  counts.rows = output.snpRowCount;
  counts.entries = output.entryCount;
  counts.droppedMinTotalDP = context.droppedMinTotalDP;
  counts.droppedMaxTotalDP = context.droppedMaxTotalDP;
  counts.cellsWithEntries = static_cast<int64_t>(
      std::count_if(cellChains.tails.begin(), cellChains.tails.end(), [](const ChainTail& t) { return t.cellIndex >= 0; }));
  run.tally.listedReads = context.counts.listedReads;
  run.tally.unlisted = context.counts.unlistedSeen;
  if (inputs.alignments.pool != nullptr) {
    writeDecodedStatesOnPool(cellChains, model, output.vi, output.viSegInfo, *inputs.alignments.pool);
  } else {
    writeDecodedStates(cellChains, model, output.vi, output.viSegInfo);
  }
  closeOutputSet(output, cellCount(inputs.barcodes));
  counts.finished = true;
}

void sweepChromosomes(const std::vector<std::string>& chromosomes, const RunSettings& settings, SweepInputs inputs,
                      size_t workers, std::vector<PlaceTally>& tallies) {
  const size_t count = chromosomes.size();
  tallies.assign(count, PlaceTally{});
  for (size_t place = 0; place < count; ++place) tallies[place].counts.name = chromosomes[place];
  std::vector<WorkerHandles> extra;
  if (workers > 1) extra = openWorkerHandles(workers - 1, inputs);
  workers = 1 + extra.size();
  if (workers == 1) {
    for (size_t place = 0; place < count; ++place) {
      SweepOutcome run;
      sweepChromosome(chromosomes[place], settings, inputs, run);
      tallies[place] = std::move(run.tally);
    }
    return;
  }

  SetLocks locks;
  lockOutputSets(locks, settings.outPrefix, chromosomes);
  inputs.locks = &locks;
  const std::vector<char> repeated = writesEarlierFiles(chromosomes, settings.outPrefix);
  std::vector<SweepOutcome> runs(count);
  std::vector<HeldOutput> held(count);
  // The record buffer's error code as the run on one thread would have it
  // after the places committed so far.
  int carriedErrcode = inputs.variants.record->errcode;

  OrderedWork work;
  work.count = count;
  work.workers = workers;
  work.waitsForEarlier = [&](size_t place) { return repeated[place] != 0; };
  work.run = [&](size_t place, size_t worker, const ItemStop& stop) {
    HoldOutput hold(held[place]);
    SweepInputs own = worker == 0 ? inputs
                                  : SweepInputs{extra[worker - 1].alignments, extra[worker - 1].variants,
                                                inputs.barcodes, &locks};
    // A query that reads no record would warn of the code left by the place
    // before; that code is known only when the place is committed.
    own.variants.record->errcode = 0;
    sweepChromosome(chromosomes[place], settings, own, runs[place], stop);
  };
  ReplayedVariants replay;
  work.commit = [&](size_t place) {
    SweepOutcome& run = runs[place];
    if (run.readSnps && run.endErrcode != 0) {
      // A handle that has swept fewer places knows fewer tags: the code may
      // be one the run on one thread would not meet.
      int wanted = errcodeOnOneHandle(replay, chromosomes, place, inputs.variants, run.endErrcode);
      replaceQueryWarning(held[place], run.endErrcode, wanted);
      run.endErrcode = wanted;
    }
    clearProgressLine();
    if (!run.readSnps && carriedErrcode != 0) std::fputs(errcodeWarning(carriedErrcode).c_str(), stderr);
    releaseHeldOutput(held[place]);
    if (run.readSnps) carriedErrcode = run.endErrcode;
    tallies[place] = std::move(run.tally);
  };
  OrderedOutcome outcome = runOrdered(work);
  if (!outcome.failure) return;

  // The failure may depend on what ran beside it (a disk that filled up),
  // so from the failing place on the list runs again on one thread, on
  // the first worker's handles, after the later places' work is undone.
  const size_t failed = outcome.failedItem;
  extra.clear();
  for (size_t place = failed + 1; place < count; ++place) {
    if (outcome.started[place] && runs[place].filesOpened) removeOutputFiles(settings.outPrefix, chromosomes[place], locks);
  }
  // The variant handle as the run on one thread leaves it before the
  // failing place, if it can be had; else the first worker's, with the
  // error code that run would carry.
  inputs.variants.record->errcode = carriedErrcode;
  const bool replayed = replayPlaces(replay, chromosomes, failed, inputs.variants);
  // The handle that met the failure may be left unusable by it (htslib's
  // CRAM reader then fails at once on every later query), so the
  // alignments are read through a fresh one, as the run on one thread
  // would have read them.
  std::optional<AlignmentFile> fresh = reopenAlignmentFile(inputs.alignments, nullptr);
  SweepInputs again{fresh ? *fresh : inputs.alignments, replayed ? *replay.file : inputs.variants, inputs.barcodes,
                    &locks};
  for (size_t place = failed; place < count; ++place) {
    SweepOutcome run;
    sweepChromosome(chromosomes[place], settings, again, run);
    tallies[place] = std::move(run.tally);
  }
}

}  // namespace hapsweep
