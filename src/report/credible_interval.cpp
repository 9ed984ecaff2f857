#include "report/credible_interval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hapsweep {
namespace {

// A region of a chain: node positions and the cumulative switch mass
// before each node, cumulative[0] = 0.
struct Region {
  std::vector<double> pos;
  std::vector<double> cumulative;
  double cmPmb;

  size_t gaps() const { return pos.size() - 1; }
  double mass(size_t j) const { return cumulative[j + 1] - cumulative[j]; }
};

// The model's switch law over one gap from a to b: the probability that the
// first crossover after a lies before a + x, given that one lies before b,
// is getTrans(a, a + x) / getTrans(a, b). This inverts it at share u.
double positionAtShare(const Region& r, size_t j, double u) {
  const double a = r.pos[j];
  const double b = r.pos[j + 1];
  if (b <= a) return a;
  u = std::clamp(u, 0.0, 1.0);
  const double rate = r.cmPmb * 1e-8;
  const double p = -std::expm1(-(b - a) * rate);
  double x = a + u * (b - a);  // the law's limit for a vanishing rate
  if (rate > 0 && p > 1e-12) x = a - std::log1p(-u * p) / rate;
  return std::clamp(x, a, b);
}

// The share of gap j's mass that lies below position x.
double shareBelow(const Region& r, size_t j, double x) {
  const double a = r.pos[j];
  const double b = r.pos[j + 1];
  if (b <= a) return x >= a ? 1.0 : 0.0;
  x = std::clamp(x, a, b);
  const double rate = r.cmPmb * 1e-8;
  const double p = -std::expm1(-(b - a) * rate);
  if (rate > 0 && p > 1e-12) return -std::expm1(-(x - a) * rate) / p;
  return (x - a) / (b - a);
}

// The gap in which the cumulative mass reaches `target`, searching the gaps
// from `from` on.
size_t gapHolding(const Region& r, size_t from, double target) {
  const auto begin = r.cumulative.begin() + static_cast<std::ptrdiff_t>(from) + 1;
  auto it = std::lower_bound(begin, r.cumulative.end(), target);
  if (it == r.cumulative.end()) --it;
  return static_cast<size_t>(it - r.cumulative.begin()) - 1;
}

// The position at which the cumulative mass reaches `target`, searching the
// gaps from `from` on.
double positionAtMass(const Region& r, size_t from, double target) {
  const size_t j = gapHolding(r, from, target);
  const double m = r.mass(j);
  return positionAtShare(r, j, m > 0 ? (target - r.cumulative[j]) / m : 1.0);
}

// The last gap before node `upto` in which the cumulative mass is still at
// most `target`.
size_t gapBelow(const Region& r, size_t upto, double target) {
  const auto end = r.cumulative.begin() + static_cast<std::ptrdiff_t>(upto) + 1;
  auto it = std::upper_bound(r.cumulative.begin(), end, target);
  size_t j = static_cast<size_t>(it - r.cumulative.begin());
  j = j == 0 ? 0 : j - 1;
  if (j >= upto) j = upto - 1;
  return j;
}

// The last position at which the cumulative mass is still at most `target`,
// searching the gaps before node `upto`.
double lastPositionBelowMass(const Region& r, size_t upto, double target) {
  const size_t j = gapBelow(r, upto, target);
  const double m = r.mass(j);
  return positionAtShare(r, j, m > 0 ? (target - r.cumulative[j]) / m : 0.0);
}

std::vector<PosteriorPiece> piecesWithin(const Region& r, double lo, double hi) {
  std::vector<PosteriorPiece> pieces;
  double total = 0;
  for (size_t j = 0; j < r.gaps(); ++j) {
    const double a = r.pos[j];
    const double b = r.pos[j + 1];
    if (b < lo || a > hi || r.mass(j) <= 0) continue;
    const double from = std::max(a, lo);
    const double to = std::min(b, hi);
    const double share = b > a ? shareBelow(r, j, to) - shareBelow(r, j, from) : 1.0;
    if (share <= 0) continue;
    pieces.push_back({from, to, share * r.mass(j)});
    total += share * r.mass(j);
  }
  for (PosteriorPiece& p : pieces) p.mass /= total;
  return pieces;
}

}  // namespace

CredibleInterval credibleInterval(const std::vector<ChainObservation>& nodes, const std::vector<double>& switchProbability,
                                  size_t firstNode, size_t lastNode, size_t gap, double level, double cmPmb) {
  Region r{{}, {0.0}, cmPmb};
  for (size_t k = firstNode; k <= lastNode; ++k) r.pos.push_back(static_cast<double>(nodes[k].pos));
  for (size_t k = firstNode; k < lastNode; ++k) r.cumulative.push_back(r.cumulative.back() + switchProbability[k]);
  const double total = r.cumulative.back();
  if (!(total > 0) || !std::isfinite(total)) {
    const double a = static_cast<double>(nodes[gap].pos);
    const double b = static_cast<double>(nodes[gap + 1].pos);
    return {nodes[gap].pos, nodes[gap + 1].pos, {{a, b, 1.0}}};
  }
  // Shortest stretch: with a density that is nearly flat inside each gap,
  // one end of the best stretch sits on a SNP, so every SNP is tried as the
  // left end and as the right end.
  // Gaps far from the crossover add the small chance of a pair of extra
  // switches each; once the region holds more than one switch in all, the
  // stretch need hold only `level` of one.
  const double need = level * std::min(total, 1.0) * (1 - 1e-12);
  double bestLo = r.pos.front();
  double bestHi = r.pos.back();
  const size_t n = r.pos.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && r.pos[i] == r.pos[i - 1]) continue;  // a point mass here belongs to the stretch
    if (r.cumulative[i] + need > total) break;
    // The stretch ends in the gap that holds the mass, at its start or
    // after: a stretch already no shorter there needs no inverse.
    if (r.pos[gapHolding(r, i, r.cumulative[i] + need)] - r.pos[i] >= bestHi - bestLo) continue;
    const double hi = positionAtMass(r, i, r.cumulative[i] + need);
    if (hi - r.pos[i] < bestHi - bestLo) {
      bestLo = r.pos[i];
      bestHi = hi;
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (i + 1 < n && r.pos[i] == r.pos[i + 1]) continue;
    if (r.cumulative[i] - need < 0 || i == 0) break;
    if (r.pos[i] - r.pos[gapBelow(r, i, r.cumulative[i] - need) + 1] >= bestHi - bestLo) continue;
    const double lo = lastPositionBelowMass(r, i, r.cumulative[i] - need);
    if (r.pos[i] - lo < bestHi - bestLo) {
      bestLo = lo;
      bestHi = r.pos[i];
    }
  }
  auto low = static_cast<int64_t>(std::floor(bestLo));
  auto high = static_cast<int64_t>(std::ceil(bestHi));
  return {low, high, piecesWithin(r, bestLo, bestHi)};
}

}  // namespace hapsweep
