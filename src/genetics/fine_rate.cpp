#include "genetics/fine_rate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace hapsweep {
namespace {

constexpr int kFirstRounds = 100;
constexpr int kRoundsPerComponent = 40;
constexpr int kLastRounds = 200;
constexpr double kProfileDrop = 2;    // log-likelihood units of a hotspot's extent
constexpr int64_t kProfileCells = 30; // cells on each side of a peak searched for its extent
constexpr int64_t kMergeCells = 2;    // components this close make one hotspot
constexpr size_t kCandidates = 64;    // cells whose gain is measured before each addition
constexpr int64_t kBatch = 8;         // components tried together at most
constexpr int64_t kCellsPerBatchSlot = 20000;
constexpr int64_t kBatchSpacing = 25; // cells between the components of one batch

// One piece of one crossover's density, clipped to the grid, with its
// height per bp.
struct Piece {
  double from;
  double to;
  double height;
  size_t crossover;
};

struct Problem {
  std::vector<Piece> pieces;   // grouped by crossover
  std::vector<size_t> firstPiece;  // by crossover, then one past the last
  double cellBp;
};

Problem problemOf(const std::vector<const CalledCrossover*>& crossovers, const FineRate& r) {
  Problem p;
  p.cellBp = static_cast<double>(r.gridBp);
  const double end = static_cast<double>(r.cells) * p.cellBp;
  for (size_t i = 0; i < crossovers.size(); ++i) {
    p.firstPiece.push_back(p.pieces.size());
    for (const DensityPiece& d : crossovers[i]->density) {
      double from = std::clamp(d.from, 0.0, end), to = std::clamp(d.to, 0.0, end);
      if (to - from < 1) {  // a point mass: one base wide
        from = std::clamp(from - 0.5, 0.0, end - 1);
        to = from + 1;
      }
      p.pieces.push_back({from, to, d.mass / (to - from), i});
    }
  }
  p.firstPiece.push_back(p.pieces.size());
  return p;
}

double windowBp(const FineRate& r, size_t j) {
  const int64_t first = static_cast<int64_t>(j) * r.cellsPerWindow;
  return static_cast<double>(std::min(first + r.cellsPerWindow, r.cells) - first) * static_cast<double>(r.gridBp);
}

// The density of every grid cell: its window's background spread evenly,
// plus its component's share.
void fillCellDensities(const FineRate& r, std::vector<double>& e) {
  e.resize(static_cast<size_t>(r.cells));
  for (size_t j = 0; j < r.background.size(); ++j) {
    const double density = r.background[j] / windowBp(r, j);
    const int64_t first = static_cast<int64_t>(j) * r.cellsPerWindow;
    const int64_t last = std::min(first + r.cellsPerWindow, r.cells);
    for (int64_t c = first; c < last; ++c) e[static_cast<size_t>(c)] = density;
  }
  for (size_t k = 0; k < r.hotspotCells.size(); ++k) {
    e[static_cast<size_t>(r.hotspotCells[k])] += r.hotspotShares[k] / static_cast<double>(r.gridBp);
  }
}

// The integral of the density from 0 to any x, by grid cell.
struct Cumulative {
  std::vector<double> e;
  std::vector<double> before;  // integral up to the start of each cell
  double cellBp;

  double at(double x) const {
    const auto c = static_cast<size_t>(std::clamp<double>(std::floor(x / cellBp), 0, static_cast<double>(e.size() - 1)));
    return before[c] + e[c] * (x - static_cast<double>(c) * cellBp);
  }
};

Cumulative cumulativeOf(const FineRate& r) {
  Cumulative f{{}, {}, static_cast<double>(r.gridBp)};
  fillCellDensities(r, f.e);
  f.before.assign(f.e.size() + 1, 0);
  for (size_t c = 0; c < f.e.size(); ++c) f.before[c + 1] = f.before[c] + f.e[c] * f.cellBp;
  return f;
}

// Each crossover's likelihood: its density integrated against the rate.
std::vector<double> likelihoods(const Problem& p, const Cumulative& f) {
  std::vector<double> like(p.firstPiece.size() - 1, 0);
  for (const Piece& q : p.pieces) like[q.crossover] += q.height * (f.at(q.to) - f.at(q.from));
  for (double& l : like) l = std::max(l, 1e-300);
  return like;
}

double logLikelihoodOf(const std::vector<double>& like) {
  double sum = 0;
  for (double l : like) sum += std::log(l);
  return sum;
}

// Per grid cell, the sum over crossovers of their density's mass in the
// cell over their likelihood: the gradient of the log-likelihood by cell.
// Two running sums over the cell edges (slope and offset of each piece's
// clipped length) make it one pass over the pieces.
std::vector<double> backProjection(const Problem& p, const std::vector<double>& like, int64_t cells) {
  const auto n = static_cast<size_t>(cells);
  std::vector<double> slope(n + 2, 0), offset(n + 2, 0), h(n, 0);
  for (const Piece& q : p.pieces) {
    const double w = q.height / like[q.crossover];
    const auto a = std::min(static_cast<size_t>(std::floor(q.from / p.cellBp)) + 1, n + 1);
    const auto b = std::min(static_cast<size_t>(std::ceil(q.to / p.cellBp)), n + 1);
    slope[a] += w;
    offset[a] -= w * q.from;
    slope[b] -= w;
    offset[b] += w * q.to;
  }
  double s = 0, o = 0, previous = 0;
  for (size_t y = 0; y <= n; ++y) {
    s += slope[y];
    o += offset[y];
    const double q = s * static_cast<double>(y) * p.cellBp + o;
    if (y > 0) h[y - 1] = q - previous;
    previous = q;
  }
  return h;
}

// A crossover's density mass in one part of the rate: a background window
// or a component's grid cell. The crossover's likelihood is the sum over
// its terms of the part's density per bp times the term's mass.
struct EmTerm {
  uint32_t crossover;
  uint32_t part;
  double mass;
};

// The rate as the EM sees it while its components stay in place: the
// likelihoods and the updates need only the mass each crossover has in
// each window and in each component's cell, not the whole grid.
struct EmSystem {
  std::vector<EmTerm> windows;     // part: background window
  std::vector<EmTerm> components;  // part: index into hotspotCells
  std::vector<double> windowDensity, componentDensity, like, windowSum, componentSum;
};

// The mass of the crossover's pieces in each window they reach; a
// crossover's pieces rise, and so do their windows.
void addWindowTerms(const Problem& p, const FineRate& r, size_t crossover, std::vector<EmTerm>& out) {
  const double windowWidth = static_cast<double>(r.cellsPerWindow) * p.cellBp;
  const size_t first = out.size();
  for (size_t k = p.firstPiece[crossover]; k < p.firstPiece[crossover + 1]; ++k) {
    const Piece& q = p.pieces[k];
    for (auto j = static_cast<size_t>(q.from / windowWidth); j < r.background.size(); ++j) {
      const double lo = std::max(q.from, static_cast<double>(j) * windowWidth);
      const double hi = std::min(q.to, static_cast<double>(j) * windowWidth + windowBp(r, j));
      if (hi <= lo) break;
      const double mass = q.height * (hi - lo);
      if (out.size() > first && out.back().part == j) {
        out.back().mass += mass;
      } else {
        out.push_back({static_cast<uint32_t>(crossover), static_cast<uint32_t>(j), mass});
      }
    }
  }
}

// The mass of the crossover's pieces in each component's cell they reach.
void addComponentTerms(const Problem& p, const FineRate& r, size_t crossover, std::vector<EmTerm>& out) {
  const auto first = static_cast<std::ptrdiff_t>(out.size());
  for (size_t k = p.firstPiece[crossover]; k < p.firstPiece[crossover + 1]; ++k) {
    const Piece& q = p.pieces[k];
    const auto from = std::lower_bound(r.hotspotCells.begin(), r.hotspotCells.end(),
                                       static_cast<int64_t>(std::floor(q.from / p.cellBp)));
    for (auto it = from; it != r.hotspotCells.end() && static_cast<double>(*it) * p.cellBp < q.to; ++it) {
      const double lo = std::max(q.from, static_cast<double>(*it) * p.cellBp);
      const double hi = std::min(q.to, static_cast<double>(*it + 1) * p.cellBp);
      if (hi <= lo) continue;
      const auto part = static_cast<uint32_t>(it - r.hotspotCells.begin());
      const auto same = std::find_if(out.begin() + first, out.end(), [&](const EmTerm& t) { return t.part == part; });
      if (same != out.end()) {
        same->mass += q.height * (hi - lo);
      } else {
        out.push_back({static_cast<uint32_t>(crossover), part, q.height * (hi - lo)});
      }
    }
  }
}

void fillEmSystem(const Problem& p, const FineRate& r, EmSystem& e) {
  e.windows.clear();
  e.components.clear();
  for (size_t i = 0; i + 1 < p.firstPiece.size(); ++i) {
    addWindowTerms(p, r, i, e.windows);
    addComponentTerms(p, r, i, e.components);
  }
}

// One EM round: every part's share times the mean over the crossovers of
// the crossover's mass in it over the crossover's likelihood.
void emRound(FineRate& r, EmSystem& e) {
  e.windowDensity.resize(r.background.size());
  for (size_t j = 0; j < r.background.size(); ++j) e.windowDensity[j] = r.background[j] / windowBp(r, j);
  e.componentDensity.resize(r.hotspotCells.size());
  for (size_t k = 0; k < r.hotspotCells.size(); ++k) {
    e.componentDensity[k] = r.hotspotShares[k] / static_cast<double>(r.gridBp);
  }
  e.like.assign(static_cast<size_t>(r.observations), 0);
  for (const EmTerm& t : e.windows) e.like[t.crossover] += e.windowDensity[t.part] * t.mass;
  for (const EmTerm& t : e.components) e.like[t.crossover] += e.componentDensity[t.part] * t.mass;
  for (double& l : e.like) l = std::max(l, 1e-300);
  e.windowSum.assign(r.background.size(), 0);
  e.componentSum.assign(r.hotspotCells.size(), 0);
  for (const EmTerm& t : e.windows) e.windowSum[t.part] += t.mass / e.like[t.crossover];
  for (const EmTerm& t : e.components) e.componentSum[t.part] += t.mass / e.like[t.crossover];
  const double n = r.observations;
  for (size_t j = 0; j < r.background.size(); ++j) r.background[j] *= e.windowSum[j] / windowBp(r, j) / n;
  for (size_t k = 0; k < r.hotspotCells.size(); ++k) {
    r.hotspotShares[k] *= e.componentSum[k] / static_cast<double>(r.gridBp) / n;
  }
}

// `rounds` EM rounds with the components where they are.
void emRounds(const Problem& p, FineRate& r, int rounds, EmSystem& e) {
  fillEmSystem(p, r, e);
  for (int i = 0; i < rounds; ++i) emRound(r, e);
}

double logLikelihoodOf(const Problem& p, const FineRate& r) { return logLikelihoodOf(likelihoods(p, cumulativeOf(r))); }

// Cells without a component where the likelihood rises when a little mass
// moves there, the steepest first: local tops of the gradient. The cells
// that the same crossovers' densities cover alike share one gradient (up to
// rounding): a top that spans several cells offers its middle one, so that
// rounding does not choose where a hotspot goes.
std::vector<int64_t> candidateCells(const FineRate& r, const std::vector<double>& h) {
  std::vector<int64_t> cells;
  const double floor = r.observations * static_cast<double>(r.gridBp) * 1.2;
  const auto at = [&](int64_t c) { return h[static_cast<size_t>(c)]; };
  const auto alike = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), std::abs(b)); };
  for (int64_t c = 0; c < r.cells;) {
    int64_t last = c;
    while (last + 1 < r.cells && alike(at(last + 1), at(c))) ++last;
    const double v = at(c);
    const int64_t middle = c + (last - c) / 2;
    const bool top = (c == 0 || at(c - 1) < v) && (last + 1 == r.cells || at(last + 1) < v);
    if (v > floor && top && !std::binary_search(r.hotspotCells.begin(), r.hotspotCells.end(), middle)) {
      cells.push_back(middle);
    }
    c = last + 1;
  }
  std::sort(cells.begin(), cells.end(),
            [&](int64_t a, int64_t b) { return at(a) > at(b) || (at(a) == at(b) && a < b); });
  if (cells.size() > kCandidates) cells.resize(kCandidates);
  return cells;
}

// The log-likelihood a component in cell c would add with the best share,
// the rest of the rate scaled down to make room: ratios[i] is crossover i's
// mean density in the cell over its likelihood, for the crossovers that
// reach the cell; the others only lose the share.
double gainOfShare(const std::vector<double>& ratios, double observations) {
  const auto value = [&](double a) {
    double sum = (observations - static_cast<double>(ratios.size())) * std::log1p(-a);
    for (double q : ratios) sum += std::log(1 - a + a * q);
    return sum;
  };
  const auto slope = [&](double a) {
    double sum = -(observations - static_cast<double>(ratios.size())) / (1 - a);
    for (double q : ratios) sum += (q - 1) / (1 - a + a * q);
    return sum;
  };
  const auto curvature = [&](double a) {
    double sum = -(observations - static_cast<double>(ratios.size())) / ((1 - a) * (1 - a));
    for (double q : ratios) sum -= (q - 1) * (q - 1) / ((1 - a + a * q) * (1 - a + a * q));
    return sum;
  };
  if (slope(0) <= 0) return 0;
  double lo = 0, hi = 0.999;
  if (slope(hi) > 0) return value(hi);
  // The value is concave in a: Newton's steps, halving the bracket where a
  // step would leave it.
  double a = 0.5 * hi;
  for (int i = 0; i < 60 && hi - lo > 1e-12; ++i) {
    const double g = slope(a);
    (g > 0 ? lo : hi) = a;
    const double step = a - g / curvature(a);
    a = step > lo && step < hi ? step : (lo + hi) / 2;
    if (std::abs(g) < 1e-9) break;
  }
  return value(a);
}

// Crossover by crossover, rising, its mean density in one grid cell over
// its likelihood.
using Ratios = std::vector<std::pair<size_t, double>>;

// For each of the cells, crossover i's mean density in it over i's
// likelihood, for the crossovers whose densities reach it.
std::vector<Ratios> densityRatios(const Problem& p, const std::vector<double>& like,
                                                    const std::vector<int64_t>& cells) {
  std::vector<Ratios> ratios(cells.size());
  std::vector<size_t> order(cells.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cells[a] < cells[b]; });
  std::vector<int64_t> sorted;
  for (size_t k : order) sorted.push_back(cells[k]);
  for (const Piece& q : p.pieces) {
    const auto first = static_cast<int64_t>(std::floor(q.from / p.cellBp));
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), first);
         it != sorted.end() && static_cast<double>(*it) * p.cellBp < q.to; ++it) {
      const double lo = std::max(q.from, static_cast<double>(*it) * p.cellBp);
      const double hi = std::min(q.to, static_cast<double>(*it + 1) * p.cellBp);
      if (hi <= lo) continue;
      // A crossover's pieces are next to each other, so its entry is the
      // last one if it has any.
      Ratios& r = ratios[order[static_cast<size_t>(it - sorted.begin())]];
      const double ratio = q.height * (hi - lo) / p.cellBp / like[q.crossover];
      if (!r.empty() && r.back().first == q.crossover) {
        r.back().second += ratio;
      } else {
        r.push_back({q.crossover, ratio});
      }
    }
  }
  return ratios;
}

// The candidates with the gain each would add on its own, the largest
// first.
std::vector<std::pair<int64_t, double>> rankedCandidates(const Problem& p, const FineRate& r) {
  const std::vector<double> like = likelihoods(p, cumulativeOf(r));
  const std::vector<int64_t> cells = candidateCells(r, backProjection(p, like, r.cells));
  const std::vector<Ratios> ratios = densityRatios(p, like, cells);
  std::vector<std::pair<int64_t, double>> ranked;
  for (size_t k = 0; k < cells.size(); ++k) {
    std::vector<double> q;
    for (const auto& [i, v] : ratios[k]) q.push_back(v);
    ranked.push_back({cells[k], gainOfShare(q, r.observations)});
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

// Up to `size` candidates worth trying, apart from each other.
std::vector<int64_t> batchOf(const std::vector<std::pair<int64_t, double>>& ranked, double minGain, size_t size) {
  std::vector<int64_t> batch;
  for (const auto& candidate : ranked) {
    const int64_t cell = candidate.first;
    if (candidate.second < minGain / 2 || batch.size() == size) break;
    const bool apart = std::all_of(batch.begin(), batch.end(), [&](int64_t b) { return std::abs(b - cell) > kBatchSpacing; });
    if (apart) batch.push_back(cell);
  }
  return batch;
}

// What the log-likelihood loses when the component in cell `cells[k]` is
// taken out and the rest scaled up to fill its share.
std::vector<double> removalLosses(const Problem& p, const FineRate& r, const std::vector<int64_t>& cells) {
  const std::vector<double> like = likelihoods(p, cumulativeOf(r));
  const std::vector<Ratios> ratios = densityRatios(p, like, cells);
  std::vector<double> losses;
  for (size_t k = 0; k < cells.size(); ++k) {
    const auto at = std::lower_bound(r.hotspotCells.begin(), r.hotspotCells.end(), cells[k]) - r.hotspotCells.begin();
    const double a = r.hotspotShares[static_cast<size_t>(at)] / static_cast<double>(r.gridBp) * static_cast<double>(r.gridBp);
    double loss = r.observations * std::log1p(-std::min(a, 1 - 1e-12));
    for (const auto& [i, q] : ratios[k]) loss -= std::log(std::max(1 - a * q, 1e-300));
    losses.push_back(loss);
  }
  return losses;
}

void removeComponent(FineRate& r, int64_t cell) {
  const auto at = std::lower_bound(r.hotspotCells.begin(), r.hotspotCells.end(), cell) - r.hotspotCells.begin();
  const double share = r.hotspotShares[static_cast<size_t>(at)];
  r.hotspotCells.erase(r.hotspotCells.begin() + at);
  r.hotspotShares.erase(r.hotspotShares.begin() + at);
  for (double& b : r.background) b /= 1 - share;
  for (double& x : r.hotspotShares) x /= 1 - share;
}

void addComponent(FineRate& r, int64_t cell, double share) {
  for (double& b : r.background) b *= 1 - share;
  for (double& s : r.hotspotShares) s *= 1 - share;
  const auto at = std::lower_bound(r.hotspotCells.begin(), r.hotspotCells.end(), cell) - r.hotspotCells.begin();
  r.hotspotCells.insert(r.hotspotCells.begin() + at, cell);
  r.hotspotShares.insert(r.hotspotShares.begin() + at, share);
}

// The mean density of one crossover in grid cell c.
double meanDensityIn(const Problem& p, size_t crossover, int64_t c) {
  const double lo = static_cast<double>(c) * p.cellBp, hi = lo + p.cellBp;
  double sum = 0;
  for (size_t k = p.firstPiece[crossover]; k < p.firstPiece[crossover + 1]; ++k) {
    const Piece& q = p.pieces[k];
    sum += q.height * std::max(0.0, std::min(hi, q.to) - std::max(lo, q.from));
  }
  return sum / p.cellBp;
}

}  // namespace

double FineRate::densityAt(int64_t c) const {
  const size_t j = static_cast<size_t>(c / cellsPerWindow);
  double d = background[j] / windowBp(*this, j);
  const auto it = std::lower_bound(hotspotCells.begin(), hotspotCells.end(), c);
  if (it != hotspotCells.end() && *it == c) d += hotspotShares[static_cast<size_t>(it - hotspotCells.begin())] / static_cast<double>(gridBp);
  return d;
}

FineRate fitFineRate(const std::vector<const CalledCrossover*>& crossovers, int64_t length, int64_t gridBp,
                     int64_t backgroundBp, double minGain) {
  FineRate r;
  r.gridBp = std::max<int64_t>(gridBp, 1);
  r.cellsPerWindow = std::max<int64_t>(backgroundBp / r.gridBp, 1);
  r.cells = (length + 1) / r.gridBp + 1;
  r.observations = static_cast<double>(crossovers.size());
  const auto windows = static_cast<size_t>((r.cells + r.cellsPerWindow - 1) / r.cellsPerWindow);
  for (size_t j = 0; j < windows; ++j) r.background.push_back(windowBp(r, j) / (static_cast<double>(r.cells) * static_cast<double>(r.gridBp)));
  if (crossovers.empty()) return r;
  const Problem p = problemOf(crossovers, r);
  EmSystem em;
  emRounds(p, r, kFirstRounds, em);
  const auto maxComponents = static_cast<size_t>(std::max<int64_t>(10, r.cells / 50));
  // Components go in by batches of the candidates that would add most, far
  // enough apart not to compete; after the EM each stays only if taking it
  // out again would cost at least minGain.
  // One at a time on chromosomes of up to kCellsPerBatchSlot cells, where
  // that is cheap and a little better; more on long ones.
  const auto batchSize = static_cast<size_t>(std::clamp<int64_t>(r.cells / kCellsPerBatchSlot, 1, kBatch));
  while (r.hotspotCells.size() < maxComponents) {
    const std::vector<int64_t> batch = batchOf(rankedCandidates(p, r), minGain, batchSize);
    if (batch.empty()) break;
    FineRate tried = r;
    for (int64_t cell : batch) addComponent(tried, cell, std::min(0.5 / static_cast<double>(batch.size()), 3 / r.observations));
    emRounds(p, tried, kRoundsPerComponent, em);
    const std::vector<double> losses = removalLosses(p, tried, batch);
    size_t kept = batch.size();
    for (size_t k = 0; k < batch.size(); ++k) {
      if (losses[k] >= minGain) continue;
      removeComponent(tried, batch[k]);
      --kept;
    }
    if (kept == 0) break;
    r = std::move(tried);
  }
  emRounds(p, r, kLastRounds, em);
  r.logLikelihood = logLikelihoodOf(p, r);
  return r;
}

std::vector<HotspotCall> hotspotsOf(const FineRate& r, const std::vector<const CalledCrossover*>& crossovers) {
  std::vector<HotspotCall> calls;
  if (r.hotspotCells.empty()) return calls;
  const Problem p = problemOf(crossovers, r);
  const std::vector<double> like = likelihoods(p, cumulativeOf(r));
  size_t k = 0;
  while (k < r.hotspotCells.size()) {
    size_t last = k;
    while (last + 1 < r.hotspotCells.size() && r.hotspotCells[last + 1] - r.hotspotCells[last] <= kMergeCells) ++last;
    double share = 0;
    size_t strongest = k;
    for (size_t i = k; i <= last; ++i) {
      share += r.hotspotShares[i];
      if (r.hotspotShares[i] > r.hotspotShares[strongest]) strongest = i;
    }
    const int64_t lo = std::max<int64_t>(0, r.hotspotCells[k] - kProfileCells);
    const int64_t hi = std::min<int64_t>(r.cells - 1, r.hotspotCells[last] + kProfileCells);
    // The crossovers whose densities reach the searched cells, with their
    // likelihood without this hotspot.
    std::vector<size_t> near;
    std::vector<double> without;
    for (size_t i = 0; i + 1 < p.firstPiece.size(); ++i) {
      bool reaches = false;
      for (size_t q = p.firstPiece[i]; q < p.firstPiece[i + 1] && !reaches; ++q) {
        reaches = p.pieces[q].to > static_cast<double>(lo) * p.cellBp &&
                  p.pieces[q].from < static_cast<double>(hi + 1) * p.cellBp;
      }
      if (!reaches) continue;
      double mine = 0;
      for (size_t h = k; h <= last; ++h) mine += r.hotspotShares[h] * meanDensityIn(p, i, r.hotspotCells[h]);
      near.push_back(i);
      without.push_back(std::max(like[i] - mine, 1e-300));
    }
    double best = 0;
    std::vector<double> change(static_cast<size_t>(hi - lo + 1), 0);
    for (int64_t c = lo; c <= hi; ++c) {
      double sum = 0;
      for (size_t j = 0; j < near.size(); ++j) {
        sum += std::log(std::max(without[j] + share * meanDensityIn(p, near[j], c), 1e-300)) - std::log(like[near[j]]);
      }
      change[static_cast<size_t>(c - lo)] = sum;
      best = std::max(best, sum);
    }
    int64_t from = r.hotspotCells[k], to = r.hotspotCells[last];
    while (from > lo && change[static_cast<size_t>(from - 1 - lo)] >= best - kProfileDrop) --from;
    while (to < hi && change[static_cast<size_t>(to + 1 - lo)] >= best - kProfileDrop) ++to;
    double noHotspot = 0;
    for (size_t j = 0; j < near.size(); ++j) noHotspot += std::log(without[j]) - std::log(like[near[j]]);
    calls.push_back({std::max<int64_t>(1, from * r.gridBp), (to + 1) * r.gridBp - 1,
                     r.hotspotCells[strongest] * r.gridBp + r.gridBp / 2, share * r.observations, -noHotspot});
    k = last + 1;
  }
  return calls;
}

std::vector<DensityPiece> allocate(const FineRate& r, const CalledCrossover& crossover) {
  std::vector<DensityPiece> out;
  const auto g = static_cast<double>(r.gridBp);
  const double end = static_cast<double>(r.cells) * g;
  double total = 0;
  for (const DensityPiece& d : crossover.density) {
    double from = std::clamp(d.from, 0.0, end), to = std::clamp(d.to, 0.0, end);
    if (to - from < 1) {
      from = std::clamp(from - 0.5, 0.0, end - 1);
      to = from + 1;
    }
    const double height = d.mass / (to - from);
    const double windowWidth = static_cast<double>(r.cellsPerWindow) * g;
    for (auto j = static_cast<size_t>(from / windowWidth); j < r.background.size(); ++j) {
      const double lo = std::max(from, static_cast<double>(j) * windowWidth);
      const double hi = std::min(to, static_cast<double>(j + 1) * windowWidth);
      if (hi <= lo) break;
      const double mass = height * r.background[j] / windowBp(r, j) * (hi - lo);
      out.push_back({lo, hi, mass});
      total += mass;
    }
    const auto first = std::lower_bound(r.hotspotCells.begin(), r.hotspotCells.end(), static_cast<int64_t>(from / g));
    for (auto it = first; it != r.hotspotCells.end() && static_cast<double>(*it) * g < to; ++it) {
      const double lo = std::max(from, static_cast<double>(*it) * g), hi = std::min(to, static_cast<double>(*it + 1) * g);
      if (hi <= lo) continue;
      const double mass = height * r.hotspotShares[static_cast<size_t>(it - r.hotspotCells.begin())] / g * (hi - lo);
      out.push_back({lo, hi, mass});
      total += mass;
    }
  }
  if (!(total > 0)) return crossover.density;
  for (DensityPiece& p : out) p.mass /= total;
  return out;
}

}  // namespace hapsweep
