#include "hmm/site_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace hapsweep {
namespace {

// ln P(votes) when the cells of state 1 show ALT with probability a and
// those of state 2 with probability b; each a pair (ln p, ln(1 - p)).
using LogPair = std::array<double, 2>;

double votesLogLikelihood(const SiteVotes& t, const LogPair& a, const LogPair& b) {
  const auto ll = [](int64_t alt, int64_t all, const LogPair& p) {
    return static_cast<double>(alt) * p[0] + static_cast<double>(all - alt) * p[1];
  };
  return ll(t.altVotes[0], t.votes[0], a) + ll(t.altVotes[1], t.votes[1], b);
}

}  // namespace

uint8_t checkSite(const SiteVotes& t, double noise, double minLlr, double loneVotes) {
  const double e = std::clamp(noise, 1e-4, 0.45);
  // Just below: at loneVotes 1 a single vote must reach it despite rounding.
  minLlr = std::max(minLlr, (loneVotes - 1e-9) * std::log((1 - e) / e));
  const LogPair low{std::log(e), std::log1p(-e)}, high{low[1], low[0]}, even{std::log(0.5), std::log(0.5)};
  const double het = votesLogLikelihood(t, low, high);
  const double homRef = votesLogLikelihood(t, low, low);
  const double homAlt = votesLogLikelihood(t, high, high);
  const double both = votesLogLikelihood(t, even, even);
  const double swapped = votesLogLikelihood(t, high, low);
  const double best = std::max({homRef, homAlt, both, swapped});
  if (best - het < minLlr) return 0;
  if (best == swapped) return siteDiscordant;
  if (best == both) return siteBothAlleles;
  return siteMonomorphic;
}

std::string siteFlagText(uint8_t flags) {
  if (flags == 0) return "ok";
  static const std::pair<uint8_t, const char*> kNames[] = {{siteMonomorphic, "monomorphic"},
                                                           {siteBothAlleles, "both_alleles"},
                                                           {siteDiscordant, "discordant"},
                                                           {siteDepth, "depth"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

}  // namespace hapsweep
