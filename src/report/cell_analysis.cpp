#include "report/cell_analysis.hpp"

#include <algorithm>

#include "genetics/layout_decoding.hpp"
#include "hmm/chain_decoding.hpp"

namespace hapsweep {
namespace {

CellChromStats statsOf(const CellChain& chain) {
  CellChromStats s;
  s.snps = static_cast<int64_t>(chain.nodes.size());
  for (size_t k = 0; k < chain.nodes.size(); ++k) {
    const ChainObservation& n = chain.nodes[k];
    const int64_t reads = n.cRef + n.cAlt;
    s.reads += reads;
    s.altReads += n.cAlt;
    if (reads >= 2) {
      ++s.multiReadEntries;
      if (n.cRef > 0 && n.cAlt > 0) ++s.mixedEntries;
    }
  }
  int previous = 0;  // the majority allele of the last node that has one
  for (const ChainObservation& n : chain.nodes) {
    const int allele = n.cAlt > n.cRef ? 2 : n.cRef > n.cAlt ? 1 : 0;
    if (allele == 0) continue;
    if (previous != 0) {
      ++s.neighbourPairs;
      s.discordantPairs += allele != previous;
    }
    previous = allele;
  }
  if (!chain.nodes.empty()) s.span = chain.nodes.back().pos - chain.nodes.front().pos;
  for (const ChainSegment& seg : chain.segments) {
    if (static_cast<int64_t>(seg.lastNode - seg.firstNode + 1) < kConfidentSegmentSnps) continue;
    for (size_t k = seg.firstNode; k <= seg.lastNode; ++k) {
      s.confidentReads[seg.state - 1] += chain.nodes[k].cRef + chain.nodes[k].cAlt;
      s.confidentAlt[seg.state - 1] += chain.nodes[k].cAlt;
    }
  }
  return s;
}

int64_t snpsOf(const ChainSegment& seg) { return static_cast<int64_t>(seg.lastNode - seg.firstNode + 1); }

// Where a segment between two crossovers is split between them: the last
// node at or before its midpoint. The earlier crossover's posterior lies in
// the gaps up to that node, the later one's in the gaps after it, so the
// uncertain place of one switch does not widen its neighbour's interval.
size_t splitNode(const CellChain& chain, const ChainSegment& seg) {
  const int64_t first = chain.nodes[seg.firstNode].pos;
  const int64_t mid = first + (chain.nodes[seg.lastNode].pos - first) / 2;
  size_t node = seg.firstNode;
  while (node + 1 <= seg.lastNode && chain.nodes[node + 1].pos <= mid) ++node;
  return node;
}

}  // namespace

CellChromResult analyseCell(const CellChain& chain, const ReportSettings& settings, const ModelParams& model,
                            const DoubletModels& doublet, const ModelParams& decoding) {
  CellChromResult result;
  result.stats = statsOf(chain);
  if (chain.nodes.empty()) return result;
  result.layout = layoutOf(chain.nodes);
  result.paths = pathLikelihoods(chain.nodes, doublet);
  result.logLikelihood = result.paths.one[0];  // the cell's own model, one path
  // The switch posteriors under the decoding's model: those its
  // forward-backward left with the chain, or worked out here.
  const std::array<double, 3> under{decoding.foreignShare, decoding.thetaREF, decoding.thetaALT};
  const bool kept = !chain.switchProbability.empty() && chain.decodedUnder == under;
  const std::vector<double> computed = kept ? std::vector<double>{} : forwardBackward(chain.nodes, decoding).switchProbability;
  const std::vector<double>& switches = kept ? chain.switchProbability : computed;
  for (size_t i = 0; i + 1 < chain.segments.size(); ++i) {
    const ChainSegment& left = chain.segments[i];
    const ChainSegment& right = chain.segments[i + 1];
    Crossover x;
    x.cell = chain.cell;
    x.leftPos = chain.nodes[left.lastNode].pos;
    x.rightPos = chain.nodes[right.firstNode].pos;
    x.fromState = left.state;
    x.toState = right.state;
    x.leftSnps = snpsOf(left);
    x.rightSnps = snpsOf(right);
    x.leftScore = left.score;
    x.rightScore = right.score;
    x.posterior = switches[left.lastNode];
    // The switch may lie anywhere in the two segments it joins, up to their
    // shares of the neighbouring crossovers.
    const size_t from = i == 0 ? left.firstNode : splitNode(chain, left);
    const size_t to = i + 2 == chain.segments.size() ? right.lastNode : splitNode(chain, right);
    x.switchDensity = switchDensity(chain.nodes, switches, from,
                                    std::max(to, right.firstNode), left.lastNode);
    x.interval = credibleInterval(chain.nodes, switches, from, std::max(to, right.firstNode),
                                  left.lastNode, settings.ci, model.cmPmb);
    // The run's level for the posterior is set by applyFilters, over all
    // the cells' calls.
    x.nearPosterior = switchPosteriorNear(chain.nodes, switches, from,
                                          std::max(to, right.firstNode), left.lastNode, settings.posteriorBp);
    if (x.leftSnps < settings.minSnps || x.rightSnps < settings.minSnps) x.filters |= filterShortSegment;
    // NaN scores (crossovers at equal positions) fail the filter too.
    if (!(x.leftScore >= settings.minScore) || !(x.rightScore >= settings.minScore)) x.filters |= filterLowScore;
    result.crossovers.push_back(std::move(x));
  }
  return result;
}

}  // namespace hapsweep
