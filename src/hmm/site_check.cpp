#include "hmm/site_check.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hapsweep {
namespace {

// ln P(votes) when the cells of state 1 show ALT with probability a and
// those of state 2 with probability b.
double votesLogLikelihood(const SiteVotes& t, double a, double b) {
  const auto ll = [](int64_t alt, int64_t all, double p) {
    return static_cast<double>(alt) * std::log(p) + static_cast<double>(all - alt) * std::log1p(-p);
  };
  return ll(t.altVotes[0], t.votes[0], a) + ll(t.altVotes[1], t.votes[1], b);
}

}  // namespace

uint8_t checkSite(const SiteVotes& t, double noise, double minLlr, double loneVotes) {
  const double e = std::clamp(noise, 1e-4, 0.45);
  // Just below: at loneVotes 1 a single vote must reach it despite rounding.
  minLlr = std::max(minLlr, (loneVotes - 1e-9) * std::log((1 - e) / e));
  const double het = votesLogLikelihood(t, e, 1 - e);
  const double homRef = votesLogLikelihood(t, e, e);
  const double homAlt = votesLogLikelihood(t, 1 - e, 1 - e);
  const double both = votesLogLikelihood(t, 0.5, 0.5);
  const double swapped = votesLogLikelihood(t, 1 - e, e);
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
    if (flags & bit) out += (out.empty() ? "" : ";") + std::string(name);
  }
  return out;
}

}  // namespace hapsweep
