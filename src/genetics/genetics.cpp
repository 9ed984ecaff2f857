#include "genetics/genetics.hpp"

#include <Rmath.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>

#include "common/parallel_for.hpp"
#include "genetics/replay.hpp"

namespace hapsweep {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr size_t kPairClasses = 10;
constexpr size_t kCountClasses = 5;  // cells with 0, 1, 2, 3 and more calls
constexpr size_t kCocIntervals = 20; // the longest chromosome in intervals of the coincidence curve
// Shapes of the gamma model tried, evenly on a log scale.
const std::vector<double> kNuGrid = {0.5, 0.8, 1, 1.6, 2.5, 4, 6.3, 10, 16};
// The share of crossovers a first guess of the map takes to be called.
constexpr double kFirstGuessDetection = 0.85;
// Replays of each chromosome per model, at least. The shapes are replayed
// with common draws (one seed), so that their likelihoods differ little by
// the replays' own noise: at 1,200 the fitted shape's spread between seeds
// of the replays (sd 0.1 at nu 4) is half the spread of resampled cells.
constexpr int kReplayedChromosomes = 1200;
// Gaps between a cell's SNPs shorter than this (in bp) take their
// transitions from one table: at 0.05x and a SNP every 150 bp nearly all,
// at 200 times fewer reads per cell about half.
constexpr size_t kTabulatedGaps = size_t{1} << 16;
// No window of the simulated map falls below this share of the mean.
constexpr double kMapFloor = 0.01;

using Sparse = std::vector<std::pair<uint32_t, double>>;
// The chance that each cell calls a crossover in each detection window, a
// row per cell: cell c's window k at c * windows + k.
using Detection = std::vector<double>;

double centreOf(const CalledCrossover& x) {
  double c = 0;
  for (const DensityPiece& p : x.density) c += p.mass * (p.from + p.to) / 2;
  return c;
}

// Adds the mass of each piece to the windows of `width` that it covers,
// evenly along it; window k covers k * width + 0.5 .. (k + 1) * width + 0.5.
void spreadPieces(const std::vector<DensityPiece>& pieces, double width, size_t count, Sparse& out) {
  const auto windowOf = [&](double x) {
    const double k = std::floor((x - 0.5) / width);
    return static_cast<uint32_t>(std::clamp<double>(k, 0, static_cast<double>(count) - 1));
  };
  for (const DensityPiece& p : pieces) {
    if (p.to <= p.from) {
      out.push_back({windowOf(p.from), p.mass});
      continue;
    }
    // The first and the last window also take what lies beyond the
    // chromosome's ends.
    const double length = p.to - p.from;
    const uint32_t first = windowOf(p.from), last = windowOf(p.to);
    for (uint32_t k = first; k <= last; ++k) {
      const double lo = k == first ? p.from : k * width + 0.5;
      const double hi = k == last ? p.to : (k + 1) * width + 0.5;
      if (hi > lo) out.push_back({k, p.mass * (hi - lo) / length});
    }
  }
}

void addSparse(std::vector<double>& dense, const Sparse& s, double weight) {
  for (const auto& [k, v] : s) dense[k] += weight * v;
}

Sparse merged(Sparse s) {
  std::sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Sparse out;
  for (const auto& e : s) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second += e.second;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// What the interference fit and the coincidence curve read from the calls
// of one cell on one chromosome.
struct CallSummary {
  size_t countClass = 0;
  std::vector<uint32_t> pairClasses;  // of neighbouring calls, by distance
  std::vector<uint32_t> hitIntervals; // coincidence intervals holding a call, rising
};

// Fills s (its vectors reused) from the calls; centres is a buffer.
void fillSummary(const std::vector<CalledCrossover>& calls, double length, double cocWidth, size_t intervals,
                 CallSummary& s, std::vector<double>& centres) {
  s.countClass = std::min(calls.size(), kCountClasses - 1);
  s.pairClasses.clear();
  s.hitIntervals.clear();
  centres.clear();
  for (const CalledCrossover& x : calls) centres.push_back(centreOf(x));
  std::sort(centres.begin(), centres.end());
  for (size_t i = 1; i < centres.size(); ++i) {
    const double share = (centres[i] - centres[i - 1]) / length;
    s.pairClasses.push_back(static_cast<uint32_t>(std::clamp<double>(std::floor(share * kPairClasses), 0, kPairClasses - 1)));
  }
  for (double c : centres) {
    const auto k = static_cast<uint32_t>(std::clamp<double>(std::floor((c - 0.5) / cocWidth), 0, static_cast<double>(intervals) - 1));
    if (s.hitIntervals.empty() || s.hitIntervals.back() != k) s.hitIntervals.push_back(k);
  }
}

CallSummary summaryOf(const std::vector<CalledCrossover>& calls, double length, double cocWidth, size_t intervals) {
  CallSummary s;
  std::vector<double> centres;
  fillSummary(calls, length, cocWidth, intervals, s, centres);
  return s;
}

struct CallStats {
  std::array<double, kCountClasses> counts{};
  std::array<double, kPairClasses> pairs{};
  std::vector<double> hits;          // by coincidence interval
  std::vector<double> coincidences;  // by distance in intervals
  double cells = 0;
};

CallStats emptyStats(size_t intervals) {
  CallStats s;
  s.hits.assign(intervals, 0);
  s.coincidences.assign(intervals, 0);
  return s;
}

void addSummary(CallStats& s, const CallSummary& c, double weight) {
  s.cells += weight;
  s.counts[c.countClass] += weight;
  for (uint32_t k : c.pairClasses) s.pairs[k] += weight;
  for (size_t i = 0; i < c.hitIntervals.size(); ++i) {
    s.hits[c.hitIntervals[i]] += weight;
    for (size_t j = i + 1; j < c.hitIntervals.size(); ++j) s.coincidences[c.hitIntervals[j] - c.hitIntervals[i]] += weight;
  }
}

// The log-likelihood of the real calls' counts and neighbour distances
// under the frequencies a model shows through the same calls.
double logLikelihoodOf(const CallStats& real, const CallStats& model) {
  double sum = 0;
  for (size_t c = 0; c < kCountClasses; ++c) {
    sum += real.counts[c] * std::log((model.counts[c] + 0.5) / (model.cells + 0.5 * kCountClasses));
  }
  double pairs = 0;
  for (double p : model.pairs) pairs += p + 0.5;
  for (size_t c = 0; c < kPairClasses; ++c) sum += real.pairs[c] * std::log((model.pairs[c] + 0.5) / pairs);
  return sum;
}

// The shape at the top of a log-likelihood curve over kNuGrid, NaN where a
// shape was not tried: the vertex of the parabola through the best point
// and the tried ones next to it, in log nu; NaN for a flat curve (no
// calls).
double bestNu(const std::vector<double>& curve) {
  std::vector<size_t> tried;
  for (size_t g = 0; g < curve.size(); ++g) {
    if (!std::isnan(curve[g])) tried.push_back(g);
  }
  if (std::all_of(tried.begin(), tried.end(), [&](size_t g) { return curve[g] == curve[tried.front()]; })) return kNaN;
  size_t top = 0;
  for (size_t i = 1; i < tried.size(); ++i) {
    if (curve[tried[i]] > curve[tried[top]]) top = i;
  }
  if (top == 0 || top + 1 == tried.size()) return kNuGrid[tried[top]];
  const size_t g0 = tried[top - 1], g1 = tried[top], g2 = tried[top + 1];
  const double x0 = std::log(kNuGrid[g0]), x1 = std::log(kNuGrid[g1]), x2 = std::log(kNuGrid[g2]);
  const double y0 = curve[g0], y1 = curve[g1], y2 = curve[g2];
  const double denom = (x0 - x1) * (x0 - x2) * (x1 - x2);
  const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / denom;
  const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / denom;
  if (!(a < 0)) return kNuGrid[g1];
  return std::exp(std::clamp(-b / (2 * a), x0, x2));
}

struct ChromosomeWork {
  const GeneticsChromosome* chrom = nullptr;
  size_t cellIds = 0;              // one more than the highest cell index of the run
  double windowBp = 0;             // detection and background windows
  size_t windows = 0;
  double cocWidth = 0;
  size_t intervals = 0;
  size_t bins = 0;
  std::vector<CallSummary> real;   // by cell
  std::vector<Sparse> smeared;     // by cell: called mass by window, each call by its own density
  std::vector<double> simulatedMorgans;  // by window, per cell
  std::vector<ReplayCell> replayCells;   // by cell
  std::vector<ReplayReads> shapeReads;   // by cell: the reads of the shapes' replays
  SimulationMap map;               // the corrected map the shapes are replayed on
  // By shape of kNuGrid: replayed, its model known. One byte each, not a
  // vector<bool>: the shapes of one chromosome are replayed on several
  // threads at once, and a bit-packed vector shares a word between them.
  std::vector<char> tried;
  std::vector<CallStats> model;    // by shape of kNuGrid
  std::vector<Detection> detection;  // by shape
  Detection chosenDetection;         // that of the fitted shape
  FineRate rate;
  std::vector<HotspotCall> hotspots;
  std::vector<Sparse> placed;      // by cell: called mass by map bin, placed by the fine rate
};

double morgansAt(const SimulationMap& m, double x) {
  const auto it = std::upper_bound(m.edges.begin(), m.edges.end(), x);
  if (it == m.edges.begin()) return 0;
  if (it == m.edges.end()) return m.morgans.back();
  const size_t j = static_cast<size_t>(it - m.edges.begin());
  const double share = (x - m.edges[j - 1]) / (m.edges[j] - m.edges[j - 1]);
  return m.morgans[j - 1] + share * (m.morgans[j] - m.morgans[j - 1]);
}

// The map's Morgans in detection window k.
double morgansIn(const ChromosomeWork& w, const SimulationMap& m, size_t k) {
  return morgansAt(m, static_cast<double>(k + 1) * w.windowBp + 0.5) - morgansAt(m, static_cast<double>(k) * w.windowBp + 0.5);
}

// What the replays of one cell under one model show: the statistics of
// their calls, the crossovers they drew and the calls' mass by detection
// window.
struct CellReplays {
  CallStats stats;
  std::vector<double> drawn;  // by window
  double replays = 0;
  Sparse called;              // merged
};

size_t windowOf(const ChromosomeWork& w, double x) {
  return static_cast<size_t>(std::clamp<double>(std::floor((x - 0.5) / w.windowBp), 0, static_cast<double>(w.windows) - 1));
}

// The buffers of one cell's replays, kept for the next.
struct ReplayBuffers {
  DecodingScratch decoding;
  CallSummary summary;
  std::vector<double> centres;
};

CellReplays replayedCell(const ChromosomeWork& w, size_t c, const SimulationMap& map, double nu, int replicates,
                         uint64_t seed, const ReplayReads* reads, ReplayBuffers& b) {
  const auto length = static_cast<double>(std::max<int64_t>(w.chrom->length, 1));
  CellReplays out;
  out.stats = emptyStats(w.intervals);
  out.drawn.assign(w.windows, 0);
  CallSummary& summary = b.summary;
  std::vector<double>& centres = b.centres;
  replayEach(w.replayCells[c], map, nu, replicates, seed, reads, b.decoding,
             [&](const std::vector<double>& truth, const std::vector<CalledCrossover>& calls) {
               out.replays += 1;
               for (double x : truth) out.drawn[windowOf(w, x)] += 1;
               fillSummary(calls, length, w.cocWidth, w.intervals, summary, centres);
               addSummary(out.stats, summary, 1);
               for (const CalledCrossover& x : calls) spreadPieces(x.density, w.windowBp, w.windows, out.called);
             });
  out.called = merged(std::move(out.called));
  return out;
}

// The statistics of the calls of every cell's replays. Their figures are
// counts, so the sum does not depend on its order.
CallStats statsOf(const ChromosomeWork& w, const std::vector<CellReplays>& cells) {
  CallStats s = emptyStats(w.intervals);
  for (const CellReplays& c : cells) {
    s.cells += c.stats.cells;
    for (size_t k = 0; k < kCountClasses; ++k) s.counts[k] += c.stats.counts[k];
    for (size_t k = 0; k < kPairClasses; ++k) s.pairs[k] += c.stats.pairs[k];
    for (size_t k = 0; k < w.intervals; ++k) {
      s.hits[k] += c.stats.hits[k];
      s.coincidences[k] += c.stats.coincidences[k];
    }
  }
  return s;
}

// Per cell and window, the called mass of its replays over the crossovers
// that the replays put there, per cell and replay: the chance that the cell
// calls a crossover there. The crossovers counted are those the replays
// drew, not the map's expectation, so that the ratio does not carry their
// Poisson noise; windows the map leaves empty keep the expectation.
Detection detectionOf(const ChromosomeWork& w, const std::vector<CellReplays>& cells, const SimulationMap& map) {
  std::vector<double> drawn(w.windows, 0);
  double replayed = 0;
  for (const CellReplays& c : cells) {
    replayed += c.replays;
    for (size_t k = 0; k < w.windows; ++k) drawn[k] += c.drawn[k];
  }
  std::vector<double> perReplay(w.windows);
  for (size_t k = 0; k < w.windows; ++k) perReplay[k] = drawn[k] > 0 ? drawn[k] / replayed : morgansIn(w, map, k);
  Detection out(cells.size() * w.windows, 0);
  for (size_t c = 0; c < cells.size(); ++c) {
    const double reps = std::max(cells[c].replays, 1.0);
    for (const auto& [k, v] : cells[c].called) {
      const double expected = perReplay[k] * reps;
      out[c * w.windows + k] = expected > 0 ? v / expected : 0;
    }
  }
  return out;
}

// Cells by window weighted by their chance to call a crossover there.
std::vector<double> detectingCells(const ChromosomeWork& w, const Detection& detection,
                                   const std::vector<double>& weights) {
  std::vector<double> d(w.windows, 0);
  for (size_t c = 0; c < w.chrom->cells.size(); ++c) {
    const double weight = weights[static_cast<size_t>(w.chrom->cells[c].cell)];
    if (weight == 0) continue;
    const double* row = detection.data() + c * w.windows;
    for (size_t k = 0; k < w.windows; ++k) d[k] += weight * row[k];
  }
  return d;
}

std::vector<double> flatGuess(const ChromosomeWork& w) {
  double calls = 0;
  for (const CellChromosome& c : w.chrom->cells) calls += static_cast<double>(c.crossovers.size());
  const double perCell = w.chrom->cells.empty() ? 0 : calls / static_cast<double>(w.chrom->cells.size());
  const double perBp = perCell / kFirstGuessDetection / static_cast<double>(w.chrom->length);
  std::vector<double> m(w.windows);
  for (size_t k = 0; k < w.windows; ++k) {
    const double lo = static_cast<double>(k) * w.windowBp;
    const double hi = std::min(static_cast<double>(k + 1) * w.windowBp, static_cast<double>(w.chrom->length));
    m[k] = perBp * std::max(hi - lo, 0.0);
  }
  return m;
}

// Crossovers per cell by window: called mass over the cells that could
// detect them.
std::vector<double> correctedMorgans(const ChromosomeWork& w, const Detection& detection) {
  const std::vector<double> d = detectingCells(w, detection, std::vector<double>(w.cellIds, 1.0));
  std::vector<double> called(w.windows, 0);
  for (const Sparse& s : w.smeared) addSparse(called, s, 1);
  std::vector<double> m(w.windows, 0);
  double mean = 0;
  for (size_t k = 0; k < w.windows; ++k) {
    m[k] = d[k] > 0 ? called[k] / d[k] : 0;
    mean += m[k] / static_cast<double>(w.windows);
  }
  for (double& x : m) x = std::max(x, kMapFloor * mean);
  return m;
}

ChromosomeWork workOf(const GeneticsChromosome& chrom, const GeneticsSettings& s, double cocWidth, size_t cellIds) {
  ChromosomeWork w;
  w.chrom = &chrom;
  w.cellIds = cellIds;
  const int64_t length = std::max<int64_t>(chrom.length, 1);
  w.windowBp = static_cast<double>(s.backgroundBp);
  w.windows = static_cast<size_t>((length + s.backgroundBp - 1) / s.backgroundBp);
  w.cocWidth = cocWidth;
  w.intervals = static_cast<size_t>(std::ceil(static_cast<double>(length) / cocWidth));
  w.bins = static_cast<size_t>((length + s.binBp - 1) / s.binBp);
  for (const CellChromosome& c : chrom.cells) {
    w.real.push_back(summaryOf(c.crossovers, static_cast<double>(length), cocWidth, w.intervals));
    Sparse smeared;
    for (const CalledCrossover& x : c.crossovers) spreadPieces(x.density, w.windowBp, w.windows, smeared);
    w.smeared.push_back(merged(std::move(smeared)));
  }
  return w;
}

// A map for the replays with the fitted rate's shape inside each window
// (its hotspots and background) and morgansByWindow[j] in window j.
SimulationMap shapedMap(const FineRate& rate, int64_t length, const std::vector<double>& morgansByWindow) {
  SimulationMap map;
  map.edges.push_back(0.5);
  map.morgans.push_back(0);
  const auto windows = static_cast<int64_t>(morgansByWindow.size());
  const double windowBp = static_cast<double>(rate.cellsPerWindow * rate.gridBp);
  for (int64_t j = 0; j < windows; ++j) {
    const double lo = static_cast<double>(j) * windowBp + 0.5;
    const double hi = std::min(static_cast<double>(j + 1) * windowBp, static_cast<double>(length)) + 0.5;
    if (hi <= lo) continue;
    // The window's runs of equal density, clipped to lo..hi.
    std::vector<std::pair<double, double>> runs;  // end, mass
    double total = 0;
    for (int64_t c = j * rate.cellsPerWindow; c < std::min((j + 1) * rate.cellsPerWindow, rate.cells); ++c) {
      const double a = std::max(lo, static_cast<double>(c * rate.gridBp) + 0.5);
      const double b = std::min(hi, static_cast<double>((c + 1) * rate.gridBp) + 0.5);
      if (b <= a) continue;
      const double mass = rate.densityAt(c) * (b - a);
      if (!runs.empty() && c > j * rate.cellsPerWindow && rate.densityAt(c) == rate.densityAt(c - 1)) {
        runs.back() = {b, runs.back().second + mass};
      } else {
        runs.push_back({b, mass});
      }
      total += mass;
    }
    const double m = morgansByWindow[static_cast<size_t>(j)];
    for (const auto& [end, mass] : runs) {
      map.edges.push_back(end);
      map.morgans.push_back(map.morgans.back() + (total > 0 ? m * mass / total : m / static_cast<double>(runs.size())));
    }
  }
  return map;
}

void fitRate(ChromosomeWork& w, const GeneticsSettings& s) {
  std::vector<const CalledCrossover*> calls;
  for (const CellChromosome& c : w.chrom->cells) {
    for (const CalledCrossover& x : c.crossovers) calls.push_back(&x);
  }
  w.rate = fitFineRate(calls, w.chrom->length, s.gridBp, s.backgroundBp, s.hotspotGain);
  w.hotspots = hotspotsOf(w.rate, calls);
  for (const CellChromosome& c : w.chrom->cells) {
    Sparse placed;
    for (const CalledCrossover& x : c.crossovers) spreadPieces(allocate(w.rate, x), static_cast<double>(s.binBp), w.bins, placed);
    w.placed.push_back(merged(std::move(placed)));
  }
}

uint64_t replaySeedOf(const GeneticsSettings& s, size_t index) { return s.seed * 1000003 + index * 7919; }
// Every shape of one chromosome is replayed from this seed.
uint64_t shapeSeedOf(const GeneticsSettings& s, size_t index) { return replaySeedOf(s, index) + 17; }

// Few cells get more replays each, so every model is seen on as many
// replayed chromosomes.
int replicatesOf(const ChromosomeWork& w, const GeneticsSettings& s) {
  const auto cells = static_cast<int>(std::max<size_t>(w.chrom->cells.size(), 1));
  return std::clamp((kReplayedChromosomes + cells - 1) / cells, s.replicates, 8 * s.replicates);
}

// Every cell c of every chromosome k as (k, c).
std::vector<std::pair<size_t, size_t>> everyCell(const std::vector<ChromosomeWork>& work) {
  std::vector<std::pair<size_t, size_t>> items;
  for (size_t k = 0; k < work.size(); ++k) {
    for (size_t c = 0; c < work[k].chrom->cells.size(); ++c) items.push_back({k, c});
  }
  return items;
}

// Runs work(k, c) for every cell c of every chromosome k, the cells of all
// chromosomes side by side.
void forEveryCell(const std::vector<ChromosomeWork>& work, size_t threads,
                  const std::function<void(size_t, size_t)>& each) {
  const auto items = everyCell(work);
  parallelFor(items.size(), threads, [&](size_t i) { each(items[i].first, items[i].second); });
}

// The fine rate of every chromosome, and beside them every cell made ready
// for its replays (which needs no rate): the rates start first, and the
// threads they leave free, or that end first, make the cells.
void fitRatesAndReplayCells(std::vector<ChromosomeWork>& work, const GeneticsSettings& s, size_t threads) {
  for (ChromosomeWork& w : work) w.replayCells.resize(w.chrom->cells.size());
  const auto items = everyCell(work);
  const TransitionTable table = transitionTableOf(s.rules.model.cmPmb, kTabulatedGaps, threads);
  parallelFor(work.size() + items.size(), threads, [&](size_t i) {
    if (i < work.size()) return fitRate(work[i], s);
    const auto [k, c] = items[i - work.size()];
    work[k].replayCells[c] = replayCellOf(work[k].chrom->cells[c], s.rules, &table);
  });
}

// The replays of the first guess with Poisson crossovers, whose detection
// corrects the map that the shapes are then tried on. They take the reads
// drawn for the shapes' replays (their crossovers are their own), so that a
// replay whose nodes all show one haplotype takes its replicate's calls
// without crossovers here too.
void simulateFirstGuess(std::vector<ChromosomeWork>& work, const GeneticsSettings& s, size_t threads) {
  std::vector<SimulationMap> guesses;
  std::vector<std::vector<CellReplays>> first(work.size());
  for (size_t k = 0; k < work.size(); ++k) {
    ChromosomeWork& w = work[k];
    guesses.push_back(shapedMap(w.rate, std::max<int64_t>(w.chrom->length, 1), flatGuess(w)));
    first[k].resize(w.chrom->cells.size());
    w.shapeReads.resize(w.chrom->cells.size());
  }
  forEveryCell(work, threads, [&](size_t k, size_t c) {
    ChromosomeWork& w = work[k];
    ReplayBuffers buffers;
    w.shapeReads[c] = replayReadsOf(w.replayCells[c], replicatesOf(w, s), shapeSeedOf(s, k));
    first[k][c] = replayedCell(w, c, guesses[k], 1.0, replicatesOf(w, s), replaySeedOf(s, k), &w.shapeReads[c], buffers);
  });
  parallelFor(work.size(), threads, [&](size_t k) {
    ChromosomeWork& w = work[k];
    w.simulatedMorgans = correctedMorgans(w, detectionOf(w, first[k], guesses[k]));
    w.map = shapedMap(w.rate, std::max<int64_t>(w.chrom->length, 1), w.simulatedMorgans);
    w.tried.assign(kNuGrid.size(), 0);
    w.model.assign(kNuGrid.size(), CallStats{});
    w.detection.assign(kNuGrid.size(), {});
  });
}

// Cells replayed one after the other on one thread: enough that a block
// pays for its buffers, few enough that the last blocks of a round keep
// every thread busy.
constexpr size_t kCellsPerBlock = 64;

// What the calls look like under each of `shapes` (of kNuGrid), replayed on
// the corrected map, for every chromosome: blocks of cells of all
// chromosomes and shapes side by side, then each chromosome's and shape's
// statistics and detection. One seed for every shape: the shapes' call
// frequencies then differ by the shapes, not by the replays' own noise, and
// the likelihood's curve over them is smooth with few replays.
void simulateShapes(std::vector<ChromosomeWork>& work, const std::vector<size_t>& shapes, const GeneticsSettings& s,
                    size_t threads) {
  struct Block {
    size_t k, j, first, last;  // chromosome, shape of `shapes`, cells
  };
  const size_t n = shapes.size();
  std::vector<std::vector<CellReplays>> cells(work.size() * n);
  std::vector<Block> blocks;
  for (size_t k = 0; k < work.size(); ++k) {
    const size_t count = work[k].chrom->cells.size();
    for (size_t j = 0; j < n; ++j) {
      cells[k * n + j].resize(count);
      for (size_t first = 0; first < count; first += kCellsPerBlock) {
        blocks.push_back({k, j, first, std::min(count, first + kCellsPerBlock)});
      }
    }
  }
  parallelFor(blocks.size(), threads, [&](size_t i) {
    const Block& b = blocks[i];
    const ChromosomeWork& w = work[b.k];
    ReplayBuffers buffers;
    for (size_t c = b.first; c < b.last; ++c) {
      cells[b.k * n + b.j][c] = replayedCell(w, c, w.map, kNuGrid[shapes[b.j]], replicatesOf(w, s), shapeSeedOf(s, b.k),
                                             &w.shapeReads[c], buffers);
    }
  });
  parallelFor(work.size() * n, threads, [&](size_t i) {
    ChromosomeWork& w = work[i / n];
    const size_t g = shapes[i % n];
    w.model[g] = statsOf(w, cells[i]);
    w.tried[g] = 1;
    w.detection[g] = detectionOf(w, cells[i], w.map);
    cells[i] = {};
  });
}

// The log-likelihood of all chromosomes' calls by shape, NaN for the shapes
// not tried.
std::vector<double> pooledCurve(const std::vector<ChromosomeWork>& work) {
  std::vector<double> curve(kNuGrid.size(), 0);
  for (const ChromosomeWork& w : work) {
    CallStats real = emptyStats(w.intervals);
    for (const CallSummary& c : w.real) addSummary(real, c, 1);
    for (size_t g = 0; g < kNuGrid.size(); ++g) curve[g] += w.tried[g] ? logLikelihoodOf(real, w.model[g]) : kNaN;
  }
  return curve;
}

// The index of the best tried shape of a curve, kNuGrid.size() for none.
size_t bestTried(const std::vector<double>& curve) {
  size_t top = kNuGrid.size();
  for (size_t g = 0; g < curve.size(); ++g) {
    if (!std::isnan(curve[g]) && (top == kNuGrid.size() || curve[g] > curve[top])) top = g;
  }
  return top;
}

// The untried shapes next to the best tried one of the pooled curve and of
// each chromosome's, rising.
std::vector<size_t> shapesBesideTheBest(const std::vector<ChromosomeWork>& work) {
  std::vector<size_t> next;
  if (work.empty()) return next;
  std::vector<std::vector<double>> curves = {pooledCurve(work)};
  for (const ChromosomeWork& w : work) {
    CallStats real = emptyStats(w.intervals);
    for (const CallSummary& c : w.real) addSummary(real, c, 1);
    std::vector<double> curve(kNuGrid.size(), kNaN);
    for (size_t g = 0; g < kNuGrid.size(); ++g) {
      if (w.tried[g]) curve[g] = logLikelihoodOf(real, w.model[g]);
    }
    curves.push_back(std::move(curve));
  }
  for (const std::vector<double>& curve : curves) {
    const size_t top = bestTried(curve);
    if (top == kNuGrid.size()) continue;
    if (top > 0 && !work.front().tried[top - 1]) next.push_back(top - 1);
    if (top + 1 < kNuGrid.size() && !work.front().tried[top + 1]) next.push_back(top + 1);
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  return next;
}

// Every chromosome's fine rate, first guess and shapes, each stage spread
// over all the threads: the first guess by the cells of all chromosomes, the
// shapes of all chromosomes side by side. The shapes go coarse then fine:
// every other one of the grid up to nu 6.3 first, then the neighbours of
// the best of the pooled curve and of each chromosome's until each best
// has both of its own (each fit reads its best and their neighbours; 16 is
// tried only where a best reaches 10). Each round's replays go over the
// threads in blocks of cells.
void simulateModels(std::vector<ChromosomeWork>& work, const GeneticsSettings& s) {
  const size_t threads = std::max<size_t>(s.threads, 1);
  fitRatesAndReplayCells(work, s, threads);
  simulateFirstGuess(work, s, threads);
  std::vector<size_t> shapes = {0, 2, 4, 6};  // nu 0.5, 1, 2.5, 6.3
  while (!shapes.empty()) {
    simulateShapes(work, shapes, s, threads);
    shapes = shapesBesideTheBest(work);
  }
}

// The cells' chains and reads for the replays, freed once the replays are
// done (some hundred megabytes at 0.05x). On one thread: freed on several,
// the many small blocks cost more in the allocator's locks than they save.
void releaseReplays(std::vector<ChromosomeWork>& work) {
  for (ChromosomeWork& w : work) {
    for (auto& cell : w.replayCells) cell = {};
    for (auto& reads : w.shapeReads) reads = {};
  }
}

// Cells that could detect a crossover in the stretch lo..hi, from the
// windows it overlaps.
double detectingCellsIn(const ChromosomeWork& w, const std::vector<double>& d, double lo, double hi) {
  double sum = 0;
  for (auto k = static_cast<size_t>(std::max(0.0, std::floor((lo - 0.5) / w.windowBp))); k < w.windows; ++k) {
    const double a = std::max(lo, static_cast<double>(k) * w.windowBp + 0.5);
    const double b = std::min(hi, static_cast<double>(k + 1) * w.windowBp + 0.5);
    if (b <= a) break;
    sum += d[k] * (b - a);
  }
  return hi > lo ? sum / (hi - lo) : d[std::min(w.windows - 1, static_cast<size_t>(std::max(0.0, (lo - 0.5) / w.windowBp)))];
}

struct MapDraw {
  std::vector<std::vector<double>> cM;  // by chromosome, by bin
  std::vector<double> nuCurveAll;
  std::vector<std::vector<double>> nuCurve;  // by chromosome
  std::vector<CallStats> real;               // by chromosome
};

// The detection at shape nu: that of the replays of the tried shapes
// around it, weighted by the distance in log nu.
Detection detectionAt(const ChromosomeWork& w, double nu) {
  size_t lower = kNuGrid.size(), upper = kNuGrid.size();
  for (size_t g = 0; g < kNuGrid.size(); ++g) {
    if (!w.tried[g]) continue;
    if (kNuGrid[g] <= nu || lower == kNuGrid.size()) lower = g;
    if (upper == kNuGrid.size() && kNuGrid[g] >= nu) upper = g;
  }
  if (upper == kNuGrid.size()) upper = lower;
  if (lower == kNuGrid.size()) return Detection(w.chrom->cells.size() * w.windows, 0);
  const double t = upper == lower ? 0 : std::clamp(std::log(nu / kNuGrid[lower]) / std::log(kNuGrid[upper] / kNuGrid[lower]), 0.0, 1.0);
  Detection out = w.detection[lower];
  if (t > 0) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = (1 - t) * out[i] + t * w.detection[upper][i];
  }
  return out;
}

MapDraw drawOf(const std::vector<ChromosomeWork>& work, const std::vector<double>& weights, int64_t binBp) {
  MapDraw m;
  m.nuCurveAll.assign(kNuGrid.size(), 0);
  for (const ChromosomeWork& w : work) {
    // A resample leaves out about a third of the cells (weight 0): they
    // add nothing.
    const std::vector<double> d = detectingCells(w, w.chosenDetection, weights);
    std::vector<double> called(w.bins, 0);
    CallStats real = emptyStats(w.intervals);
    for (size_t c = 0; c < w.placed.size(); ++c) {
      const double weight = weights[static_cast<size_t>(w.chrom->cells[c].cell)];
      if (weight == 0) continue;
      addSparse(called, w.placed[c], weight);
      addSummary(real, w.real[c], weight);
    }
    std::vector<double> cM(w.bins);
    for (size_t b = 0; b < w.bins; ++b) {
      const double lo = static_cast<double>(b) * static_cast<double>(binBp) + 0.5;
      const double hi = std::min(static_cast<double>(b + 1) * static_cast<double>(binBp), static_cast<double>(w.chrom->length)) + 0.5;
      const double cells = detectingCellsIn(w, d, lo, hi);
      cM[b] = cells > 0 ? 100 * called[b] / cells : (called[b] > 0 ? kNaN : 0);
    }
    m.cM.push_back(std::move(cM));
    std::vector<double> curve(kNuGrid.size());
    for (size_t g = 0; g < kNuGrid.size(); ++g) {
      curve[g] = w.tried[g] ? logLikelihoodOf(real, w.model[g]) : kNaN;
      m.nuCurveAll[g] += curve[g];
    }
    m.nuCurve.push_back(std::move(curve));
    m.real.push_back(std::move(real));
  }
  return m;
}

std::pair<double, double> percentiles(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
  if (v.empty()) return {kNaN, kNaN};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(std::round(q * static_cast<double>(v.size() - 1)))]; };
  return {at(0.025), at(0.975)};
}

// The tried shape nearest to nu.
size_t nearestShape(double nu, const std::vector<char>& tried) {
  size_t best = kNuGrid.size();
  for (size_t g = 0; g < kNuGrid.size(); ++g) {
    if (tried[g] && (best == kNuGrid.size() || std::abs(std::log(kNuGrid[g] / nu)) < std::abs(std::log(kNuGrid[best] / nu)))) best = g;
  }
  return best == kNuGrid.size() ? 0 : best;
}

std::vector<double> coincidenceOf(const CallStats& s) {
  std::vector<double> coc(s.hits.size(), kNaN);
  if (!(s.cells > 0)) return coc;
  for (size_t k = 1; k < s.hits.size(); ++k) {
    double expected = 0;
    for (size_t i = 0; i + k < s.hits.size(); ++i) expected += s.hits[i] * s.hits[i + k] / (s.cells * s.cells);
    coc[k] = expected > 0 ? s.coincidences[k] / s.cells / expected : kNaN;
  }
  return coc;
}

// The chromosomes' cells and coincidences added up, for the pooled curve's
// pair counts.
CallStats pooled(const std::vector<CallStats>& stats, size_t intervals) {
  CallStats all = emptyStats(intervals);
  for (const CallStats& s : stats) {
    all.cells += s.cells;
    for (size_t k = 0; k < s.coincidences.size(); ++k) all.coincidences[k] += s.coincidences[k];
  }
  return all;
}

// The pooled curve: the coincidences of all chromosomes over their
// expectations, each chromosome's expectation from its own intervals.
std::vector<double> coincidenceOfAll(const std::vector<CallStats>& stats, size_t intervals) {
  std::vector<double> observed(intervals, 0), expected(intervals, 0), coc(intervals, kNaN);
  for (const CallStats& s : stats) {
    if (!(s.cells > 0)) continue;
    for (size_t k = 1; k < s.hits.size(); ++k) {
      observed[k] += s.coincidences[k] / s.cells;
      for (size_t i = 0; i + k < s.hits.size(); ++i) expected[k] += s.hits[i] * s.hits[i + k] / (s.cells * s.cells);
    }
  }
  for (size_t k = 1; k < intervals; ++k) coc[k] = expected[k] > 0 ? observed[k] / expected[k] : kNaN;
  return coc;
}

double poissonQuantile(double p, double mean, bool upper) {
  if (!upper && mean <= 0) return 0;
  return qgamma(p, upper ? mean + 1 : mean, 1, 1, 0);
}


std::vector<int64_t> cellsPresent(const std::vector<GeneticsChromosome>& chroms, int64_t cellIds) {
  std::vector<bool> seen(static_cast<size_t>(cellIds), false);
  for (const GeneticsChromosome& c : chroms) {
    for (const CellChromosome& cell : c.cells) seen[static_cast<size_t>(cell.cell)] = true;
  }
  std::vector<int64_t> present;
  for (int64_t id = 0; id < cellIds; ++id) {
    if (seen[static_cast<size_t>(id)]) present.push_back(id);
  }
  return present;
}

// The estimates again from the cells drawn with replacement, each draw
// seeded of its own so that threads do not change them.
std::vector<MapDraw> resampledDraws(const std::vector<ChromosomeWork>& work, const std::vector<int64_t>& present,
                                    size_t cellIds, const GeneticsSettings& s) {
  std::vector<MapDraw> draws(static_cast<size_t>(std::max(s.bootstrap, 0)));
  parallelFor(draws.size(), s.threads, [&](size_t b) {
    std::mt19937_64 rng(s.seed * 7777 + b);
    std::vector<double> weights(cellIds, 0.0);
    std::uniform_int_distribution<size_t> pick(0, present.empty() ? 0 : present.size() - 1);
    for (size_t i = 0; i < present.size(); ++i) weights[static_cast<size_t>(present[pick(rng)])] += 1;
    draws[b] = drawOf(work, weights, s.binBp);
  });
  return draws;
}

void addMapAndLengths(GeneticsResult& g, const std::vector<ChromosomeWork>& work, const MapDraw& point,
                      const std::vector<MapDraw>& draws, int64_t binBp) {
  double allCM = 0;
  int64_t allBp = 0;
  std::vector<double> allDraws(draws.size(), 0);
  for (size_t k = 0; k < work.size(); ++k) {
    const ChromosomeWork& w = work[k];
    const std::vector<double> d = detectingCells(w, w.chosenDetection, std::vector<double>(w.cellIds, 1.0));
    std::vector<double> called(w.bins, 0);
    for (const Sparse& p : w.placed) addSparse(called, p, 1);
    double length = 0;
    std::vector<double> lengthDraws(draws.size(), 0);
    for (size_t b = 0; b < w.bins; ++b) {
      MapEstimate e;
      e.chrom = k;
      e.start = static_cast<int64_t>(b) * binBp + 1;
      e.end = std::min(static_cast<int64_t>(b + 1) * binBp, w.chrom->length);
      e.crossovers = called[b];
      e.cells = static_cast<int64_t>(w.chrom->cells.size());
      e.cellsDetect = detectingCellsIn(w, d, static_cast<double>(e.start) - 0.5, static_cast<double>(e.end) + 0.5);
      e.cM = point.cM[k][b];
      std::vector<double> v;
      for (size_t r = 0; r < draws.size(); ++r) {
        v.push_back(draws[r].cM[k][b]);
        if (std::isfinite(draws[r].cM[k][b])) lengthDraws[r] += draws[r].cM[k][b];
      }
      std::tie(e.cMLow, e.cMHigh) = percentiles(v);
      if (std::isfinite(e.cM)) length += e.cM;
      g.map.push_back(e);
    }
    const auto [lo, hi] = percentiles(lengthDraws);
    g.lengths.push_back({w.chrom->name, w.chrom->length, length, lo, hi});
    allCM += length;
    allBp += w.chrom->length;
    for (size_t r = 0; r < draws.size(); ++r) allDraws[r] += lengthDraws[r];
  }
  const auto [lo, hi] = percentiles(allDraws);
  g.lengths.push_back({"all", allBp, allCM, lo, hi});
}

// The hotspots and the fine rate in cM, over the cells that could detect
// their crossovers.
void addFineRate(GeneticsResult& g, const std::vector<ChromosomeWork>& work) {
  for (size_t k = 0; k < work.size(); ++k) {
    const ChromosomeWork& w = work[k];
    const std::vector<double> d = detectingCells(w, w.chosenDetection, std::vector<double>(w.cellIds, 1.0));
    for (const HotspotCall& h : w.hotspots) {
      const double cells = detectingCellsIn(w, d, static_cast<double>(h.peak), static_cast<double>(h.peak));
      const double scale = cells > 0 ? 100 / cells : kNaN;
      g.hotspots.push_back({k, h, h.crossovers * scale, poissonQuantile(0.025, h.crossovers, false) * scale,
                            poissonQuantile(0.975, h.crossovers, true) * scale});
    }
    // One line per run of grid cells of one rate within a window.
    for (int64_t c = 0; c < w.rate.cells;) {
      const double density = w.rate.densityAt(c);
      int64_t end = c + 1;
      const int64_t window = c / w.rate.cellsPerWindow;
      while (end < w.rate.cells && end / w.rate.cellsPerWindow == window && w.rate.densityAt(end) == density) ++end;
      const int64_t from = std::max<int64_t>(1, c * w.rate.gridBp);
      const int64_t to = std::min(end * w.rate.gridBp - 1, w.chrom->length);
      if (from <= to) {
        const double cells = detectingCellsIn(w, d, static_cast<double>(from), static_cast<double>(to));
        const double perBp = density * w.rate.observations / cells;
        g.fineRate.push_back({k, from, to, cells > 0 ? perBp * 100 * 1e6 : kNaN});
      }
      c = end;
    }
  }
}

InterferenceEstimate interferenceOf(const std::string& chrom, double pairs, const std::vector<double>& curve,
                                    const std::vector<const std::vector<double>*>& drawn) {
  if (!(pairs > 0)) return {chrom, 0, kNaN, kNaN, kNaN};
  std::vector<double> v;
  for (const std::vector<double>* c : drawn) v.push_back(bestNu(*c));
  const auto [lo, hi] = percentiles(v);
  return {chrom, static_cast<int64_t>(std::llround(pairs)), bestNu(curve), lo, hi};
}

void addInterference(GeneticsResult& g, const std::vector<ChromosomeWork>& work, const MapDraw& point,
                     const std::vector<MapDraw>& draws) {
  double allPairs = 0;
  for (size_t k = 0; k < work.size(); ++k) {
    double pairs = 0;
    for (double p : point.real[k].pairs) pairs += p;
    allPairs += pairs;
    std::vector<const std::vector<double>*> drawn;
    for (const MapDraw& d : draws) drawn.push_back(&d.nuCurve[k]);
    g.interference.push_back(interferenceOf(work[k].chrom->name, pairs, point.nuCurve[k], drawn));
  }
  std::vector<const std::vector<double>*> drawn;
  for (const MapDraw& d : draws) drawn.push_back(&d.nuCurveAll);
  g.interference.push_back(interferenceOf("all", allPairs, point.nuCurveAll, drawn));
}

void addCurve(GeneticsResult& g, const std::string& name, double width, const std::vector<double>& coc,
              const CallStats& counted, const std::vector<std::vector<double>>& drawn,
              const std::vector<double>& model) {
  const auto dist = static_cast<int64_t>(width);
  for (size_t d = 1; d < coc.size() && d < counted.coincidences.size(); ++d) {
    std::vector<double> v;
    for (const auto& c : drawn) v.push_back(c[d]);
    const auto [lo, hi] = percentiles(v);
    g.coincidence.push_back({name, static_cast<int64_t>(d) * dist - dist / 2, static_cast<int64_t>(d) * dist + dist / 2,
                             counted.coincidences[d], coc[d], lo, hi, model[d]});
  }
}

// The coincidence curve by chromosome and pooled, and the fitted model's
// through the same calls.
void addCoincidence(GeneticsResult& g, const std::vector<ChromosomeWork>& work, const MapDraw& point,
                    const std::vector<MapDraw>& draws, size_t chosen, double width, size_t intervals) {
  std::vector<CallStats> models;
  for (size_t k = 0; k < work.size(); ++k) {
    std::vector<std::vector<double>> drawn;
    for (const MapDraw& d : draws) drawn.push_back(coincidenceOf(d.real[k]));
    addCurve(g, work[k].chrom->name, width, coincidenceOf(point.real[k]), point.real[k], drawn,
             coincidenceOf(work[k].model[chosen]));
    models.push_back(work[k].model[chosen]);
  }
  std::vector<std::vector<double>> drawn;
  for (const MapDraw& d : draws) drawn.push_back(coincidenceOfAll(d.real, intervals));
  addCurve(g, "all", width, coincidenceOfAll(point.real, intervals), pooled(point.real, intervals), drawn,
           coincidenceOfAll(models, intervals));
}

}  // namespace

GeneticsResult analyseGenetics(const std::vector<GeneticsChromosome>& chroms, const GeneticsSettings& s) {
  GeneticsResult g;
  int64_t longest = 1;
  int64_t cellIds = 1;
  for (const GeneticsChromosome& c : chroms) {
    g.chroms.push_back(c.name);
    longest = std::max(longest, c.length);
    for (const CellChromosome& cell : c.cells) cellIds = std::max(cellIds, cell.cell + 1);
  }
  const double cocWidth = std::max(1000.0, std::ceil(static_cast<double>(longest) / kCocIntervals / 1000) * 1000);
  std::vector<ChromosomeWork> work;
  for (const GeneticsChromosome& c : chroms) work.push_back(workOf(c, s, cocWidth, static_cast<size_t>(cellIds)));
  simulateModels(work, s);
  releaseReplays(work);

  // The shape first; the detection of its replays (Poisson without any
  // pair) then gives the point estimates, and the same from resampled cells
  // their intervals.
  const std::vector<double> ones(static_cast<size_t>(cellIds), 1.0);
  double nuAll = bestNu(pooledCurve(work));
  if (!std::isfinite(nuAll)) nuAll = 1;
  const size_t chosen = nearestShape(nuAll, work.empty() ? std::vector<char>(kNuGrid.size(), 1) : work.front().tried);
  for (ChromosomeWork& w : work) w.chosenDetection = detectionAt(w, nuAll);
  const MapDraw point = drawOf(work, ones, s.binBp);
  const std::vector<MapDraw> draws = resampledDraws(work, cellsPresent(chroms, cellIds), static_cast<size_t>(cellIds), s);

  addMapAndLengths(g, work, point, draws, s.binBp);
  addFineRate(g, work);
  addInterference(g, work, point, draws);
  addCoincidence(g, work, point, draws, chosen, cocWidth,
                 static_cast<size_t>(std::ceil(static_cast<double>(longest) / cocWidth)));
  return g;
}

}  // namespace hapsweep
