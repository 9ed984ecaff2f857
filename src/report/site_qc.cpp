#include "report/site_qc.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel_for.hpp"
#include "hmm/chain_decoding.hpp"

namespace hapsweep {
namespace {

// A cell's majority allele at a node: 1 REF, 2 ALT, 0 on a tie.
int voteOf(const ChainObservation& n) { return n.cAlt > n.cRef ? 2 : n.cRef > n.cAlt ? 1 : 0; }

// The state (1 or 2) that the decoded nodes around the full chain's node at
// `row` agree on, or 0. `next` is the first decoded node whose row is not
// below `row`.
int stateAround(const CellChain& decoded, size_t next, uint32_t row) {
  const size_t n = decoded.rows.size();
  const bool own = next < n && decoded.rows[next] == row;
  const bool hasBefore = next > 0;
  const size_t after = own ? next + 1 : next;
  const bool hasAfter = after < n;
  if (hasBefore && hasAfter) {
    return decoded.states[next - 1] == decoded.states[after] ? decoded.states[after] : 0;
  }
  if (hasBefore) return decoded.states[next - 1];
  if (hasAfter) return decoded.states[after];
  return 0;
}

// Walks one cell's full chain beside its decoded one, over the nodes of
// rows rowBegin..rowEnd - 1; calls visit(node, state around it, whether the
// node is decoded).
template <typename Visit>
void walkCell(const CellChain& full, const CellChain& decoded, uint32_t rowBegin, uint32_t rowEnd, Visit visit) {
  size_t k = static_cast<size_t>(std::lower_bound(full.rows.begin(), full.rows.end(), rowBegin) - full.rows.begin());
  size_t next =
      static_cast<size_t>(std::lower_bound(decoded.rows.begin(), decoded.rows.end(), rowBegin) - decoded.rows.begin());
  for (; k < full.nodes.size() && full.rows[k] < rowEnd; ++k) {
    const uint32_t row = full.rows[k];
    while (next < decoded.rows.size() && decoded.rows[next] < row) ++next;
    const bool inDecoding = next < decoded.rows.size() && decoded.rows[next] == row;
    visit(k, stateAround(decoded, next, row), inDecoding);
  }
}

// Site checks have settled when a round moves at most this share of rows.
constexpr double kSettledShare = 1e-3;

// A row is left out of the decoding on the weight of more than one vote:
// the report has the cells' decoding to lose.
constexpr double kLoneVotes = 1.2;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Rows with far more reads than the chromosome's rows have: a collapsed
// repeat gathers the reads of several loci.
void flagDepth(ChromosomeChains& c, std::vector<uint8_t>& flags) {
  std::vector<double> reads;
  for (const SiteTally& t : c.sites.tallies) {
    if (t.cells > 0) reads.push_back(static_cast<double>(t.reads));
  }
  const double m = median(std::move(reads));
  const double limit = std::max(4 * m, m + 8 * std::sqrt(m) + 8);
  for (size_t r = 0; r < c.sites.tallies.size(); ++r) {
    if (static_cast<double>(c.sites.tallies[r].reads) > limit) flags[r] |= siteDepth;
  }
}

std::vector<uint8_t> siteFlags(ChromosomeChains& c, double noise, double minLlr) {
  std::vector<uint8_t> flags(c.sites.snps.size(), 0);
  for (size_t r = 0; r < flags.size(); ++r) flags[r] = checkSite(c.sites.tallies[r].votes, noise, minLlr, kLoneVotes);
  flagDepth(c, flags);
  return flags;
}

// Votes against their neighbours' state at the decoded rows, per cell over
// all chromosomes, and by state over all cells.
struct NoiseCounts {
  std::vector<CellNoise> cells;
  std::array<int64_t, 2> votes{0, 0};
  std::array<int64_t, 2> altVotes{0, 0};
};

// One walk over a chromosome's cells at the rows of one block: the
// block's site tallies and the votes against their neighbours' state at
// its decoded rows.
void measureBlock(ChromosomeChains& c, uint32_t rowBegin, uint32_t rowEnd, NoiseCounts& part) {
  std::fill(c.sites.tallies.begin() + rowBegin, c.sites.tallies.begin() + rowEnd, SiteTally{});
  for (size_t cell = 0; cell < c.full.size(); ++cell) {
    const CellChain& full = c.full[cell];
    CellNoise& noise = part.cells[cell];
    walkCell(full, decodedCell(c, cell), rowBegin, rowEnd, [&](size_t node, int state, bool inDecoding) {
      const ChainObservation& n = full.nodes[node];
      SiteTally& t = c.sites.tallies[full.rows[node]];
      ++t.cells;
      t.reads += n.cRef + n.cAlt;
      if (state == 0) return;
      t.stateReads[state - 1] += n.cRef + n.cAlt;
      t.stateAlt[state - 1] += n.cAlt;
      const int vote = voteOf(n);
      if (vote == 0) return;
      ++t.votes.votes[state - 1];
      t.votes.altVotes[state - 1] += vote == 2;
      if (!inDecoding) return;
      ++noise.votes;
      noise.mismatches += vote != state;
      ++part.votes[state - 1];
      part.altVotes[state - 1] += vote == 2;
    });
  }
}

// A block of rows is worth its cells' searches for their first nodes from
// this many nodes per cell on.
constexpr size_t kBlockNodes = 64;

// The tallies of every chromosome and the noise counts over all of them.
// The rows of each chromosome are cut into blocks, so that the threads have
// several items each whatever the chromosomes' number; each block has counts
// of its own, summed after (whole numbers: the same sums in any order).
NoiseCounts measure(std::vector<ChromosomeChains>& chroms, int64_t cellCount, size_t threads) {
  const size_t blocksPerChrom = chroms.empty() ? 1 : std::max<size_t>(1, (4 * threads + chroms.size() - 1) / chroms.size());
  struct Block {
    size_t chrom;
    uint32_t rowBegin, rowEnd;
  };
  std::vector<Block> blocks;
  for (size_t k = 0; k < chroms.size(); ++k) {
    ChromosomeChains& c = chroms[k];
    c.sites.tallies.resize(c.sites.snps.size());  // each block clears its own rows
    const size_t rows = c.sites.snps.size();
    size_t nodes = 0;
    for (const CellChain& chain : c.full) nodes += chain.nodes.size();
    const size_t worth = std::max<size_t>(1, nodes / (std::max<size_t>(c.full.size(), 1) * kBlockNodes));
    const size_t count = std::min({blocksPerChrom, worth, std::max<size_t>(rows, 1)});
    for (size_t b = 0; b < count; ++b) {
      blocks.push_back({k, static_cast<uint32_t>(rows * b / count), static_cast<uint32_t>(rows * (b + 1) / count)});
    }
  }
  std::vector<NoiseCounts> parts(blocks.size());
  parallelFor(blocks.size(), threads, [&](size_t i) {
    parts[i].cells.assign(static_cast<size_t>(cellCount), CellNoise{});
    measureBlock(chroms[blocks[i].chrom], blocks[i].rowBegin, blocks[i].rowEnd, parts[i]);
  });
  NoiseCounts out;
  out.cells.assign(static_cast<size_t>(cellCount), CellNoise{});
  for (const NoiseCounts& part : parts) {
    for (int s = 0; s < 2; ++s) {
      out.votes[s] += part.votes[s];
      out.altVotes[s] += part.altVotes[s];
    }
    for (size_t cell = 0; cell < out.cells.size(); ++cell) {
      out.cells[cell].votes += part.cells[cell].votes;
      out.cells[cell].mismatches += part.cells[cell].mismatches;
    }
  }
  return out;
}

// Cells have a few hundred votes at low coverage; their own share is
// shrunk towards the cells' mean by this many votes of it.
constexpr double kPriorVotes = 40;
constexpr double kMinTheta = 1e-3;
constexpr double kMaxTheta = 0.45;

ModelParams cellModel(const ReportSettings& s, double thetaRef, double thetaAlt, double excess, double foreign = 0) {
  ModelParams m = s.model;
  m.emission = s.emission;
  m.overdispersion = s.overdispersion;
  m.thetaREF = std::clamp(thetaRef + excess, kMinTheta, kMaxTheta);
  m.thetaALT = std::clamp(thetaAlt - excess, 1 - kMaxTheta, 1 - kMinTheta);
  m.foreignShare = foreign;
  tabulateEmissions(m);
  return m;
}

// Measures the chromosomes under their current decoding (the site tallies)
// and fits the noise and model of every cell.
void measureAndFit(std::vector<ChromosomeChains>& chroms, const ReportSettings& s, int64_t cellCount,
                   CleanDecoding& out) {
  NoiseCounts counts = measure(chroms, cellCount, static_cast<size_t>(std::max<int64_t>(s.threads, 1)));
  const auto ratio = [](int64_t a, int64_t b, double otherwise) {
    return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : otherwise;
  };
  out.thetaREF = std::clamp(ratio(counts.altVotes[0], counts.votes[0], s.model.thetaREF), kMinTheta, kMaxTheta);
  out.thetaALT = std::clamp(ratio(counts.altVotes[1], counts.votes[1], s.model.thetaALT), 1 - kMaxTheta, 1 - kMinTheta);
  const int64_t allVotes = counts.votes[0] + counts.votes[1];
  out.mismatch = ratio(counts.altVotes[0] + counts.votes[1] - counts.altVotes[1], allVotes, 0.05);
  std::vector<double> shares;
  for (CellNoise& n : counts.cells) {
    n.mismatch = (static_cast<double>(n.mismatches) + kPriorVotes * out.mismatch) /
                 (static_cast<double>(n.votes) + kPriorVotes);
    if (static_cast<double>(n.votes) >= kPriorVotes) shares.push_back(n.mismatch);
  }
  // The cleanest cells show the read errors alone; a foreign read shows the
  // other haplotype's allele half the time.
  std::sort(shares.begin(), shares.end());
  const double floor = shares.empty() ? out.mismatch : shares[shares.size() / 10];
  out.cleanMismatch = floor;
  out.cellModels.resize(counts.cells.size());
  out.decodingModels.resize(counts.cells.size());
  parallelFor(counts.cells.size(), static_cast<size_t>(std::max<int64_t>(s.threads, 1)), [&](size_t cell) {
    CellNoise& n = counts.cells[cell];
    n.contamination = std::clamp(2 * (n.mismatch - floor), 0.0, 1.0);
    const double excess = s.cellNoise ? n.mismatch - out.mismatch : 0;
    out.cellModels[cell] = cellModel(s, out.thetaREF, out.thetaALT, excess);
    // Without foreign reads the cells are decoded under these; with them
    // the decoding keeps the models the last fit of their shares gave.
    if (out.foreignShares.empty()) out.decodingModels[cell] = out.cellModels[cell];
  });
  out.noise = std::move(counts.cells);
}

// How close a cell's nodes must lie to count as one molecule: within
// moleculeBp, and within a tenth of the cell's median gap, so that only
// sparse cells, whose own reads seldom fall this close, have nodes joined.
int64_t moleculeSpan(const std::vector<ChainObservation>& nodes, int64_t moleculeBp) {
  if (nodes.size() < 2 || moleculeBp <= 0) return 0;
  // The median gap (the upper one) reaches ten spans when at most half of
  // the gaps fall short of that: a sparse cell's chain needs no selection.
  const size_t gapCount = nodes.size() - 1;
  const int64_t far = 10 * moleculeBp;
  size_t shorter = 0;
  for (size_t k = 1; k < nodes.size(); ++k) shorter += nodes[k].pos - nodes[k - 1].pos < far;
  if (shorter <= gapCount / 2) return moleculeBp;
  thread_local std::vector<int64_t> gaps;
  gaps.clear();
  for (size_t k = 1; k < nodes.size(); ++k) gaps.push_back(nodes[k].pos - nodes[k - 1].pos);
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gapCount / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return std::min<int64_t>(moleculeBp, static_cast<int64_t>(static_cast<double>(*middle) / 10));
}

// The chain without the flagged rows, its nodes joined where they lie
// within `span` of the group's first node: a fragment of
// another cell's molecule over neighbouring SNPs, or one of the cell's own
// over several, is one observation, not several independent ones. A group
// keeps its first node's position and row and sums the counts. Written into
// `out` in place, its decoding cleared: each round of site checks refills
// the chains of the round before without giving their memory back.
void withoutFlaggedInto(const CellChain& full, const std::vector<uint8_t>& flags, int64_t span, CellChain& out) {
  out.cell = full.cell;
  out.nodes.clear();
  out.rows.clear();
  out.states.clear();
  out.segments.clear();
  out.switchProbability.clear();
  out.nodes.reserve(full.nodes.size());
  out.rows.reserve(full.nodes.size());
  for (size_t k = 0; k < full.nodes.size(); ++k) {
    if (flags[full.rows[k]] != 0) continue;
    const ChainObservation& n = full.nodes[k];
    if (span > 0 && !out.nodes.empty() && n.pos - out.nodes.back().pos < span) {
      out.nodes.back().cRef += n.cRef;
      out.nodes.back().cAlt += n.cAlt;
      continue;
    }
    out.nodes.push_back(n);
    out.rows.push_back(full.rows[k]);
  }
}

// The haplotype of each node that its posterior favours, the source of its
// reads summed out: the model with foreign reads has no single best path of
// haplotypes to follow. The switch posteriors are kept with the chain; the
// nodes' foreign posteriors are added to `foreign`.
std::vector<SeqState> posteriorPath(CellChain& chain, const ModelParams& model, double& foreign) {
  ChainPosterior posterior = forwardBackward(chain.nodes, model, chain.steps);
  std::vector<SeqState> path(chain.nodes.size());
  for (size_t k = 0; k < path.size(); ++k) {
    path[k] = posterior.state[k][stateRef] > posterior.state[k][stateAlt] ? stateRef : stateAlt;
  }
  for (double p : posterior.foreign) foreign += p;
  chain.switchProbability = std::move(posterior.switchProbability);
  chain.decodedUnder = {model.foreignShare, model.thetaREF, model.thetaALT};
  return path;
}

// Decodes the chain under the model: by the posterior with foreign reads,
// by Viterbi without. Returns the sum of its nodes' foreign posteriors (0
// without foreign reads).
double decodeCell(CellChain& chain, const ModelParams& model) {
  chain.switchProbability.clear();
  double foreign = 0;
  const std::vector<SeqState> path =
      model.foreignShare > 0 ? posteriorPath(chain, model, foreign) : viterbiPath(chain.nodes, model);
  chain.states.resize(path.size());
  for (size_t k = 0; k < path.size(); ++k) chain.states[k] = path[k] == stateRef ? 1 : 2;
  chain.segments.clear();
  for (const DecodedSegment& seg : decodedSegments(chain.nodes, path, model)) {
    chain.segments.push_back({seg.firstNode, seg.lastNode, seg.state == stateRef ? 1 : 2, seg.score});
  }
  chain.steps.clear();  // its memory kept for the next round's steps, released by releaseSteps
  return foreign;
}

// A cell's nodes and the share of them that foreign molecules explain
// under its model, over its chromosomes' chains; with `decode`, each chain
// is decoded under the model by the same forward-backward.
std::pair<double, double> expectedForeign(std::vector<ChromosomeChains>& chroms, size_t cell, const ModelParams& model,
                                          bool decode) {
  double foreign = 0, nodes = 0;
  for (ChromosomeChains& c : chroms) {
    CellChain& chain = c.decoded[cell];
    if (chain.nodes.empty()) continue;
    if (decode) {
      foreign += decodeCell(chain, model);
    } else {
      addForeignNodes(chain.nodes, model, chain.steps, foreign);
    }
    nodes += static_cast<double>(chain.nodes.size());
  }
  return {foreign, nodes};
}

// A start for the share of foreign nodes, and the bounds of the fit.
constexpr double kForeignStart = 0.02;
constexpr double kMinForeign = 1e-4;
constexpr double kMaxForeign = 0.5;
constexpr int kForeignRounds = 3;  // forward-backward passes per round of site checks, the last decoding

// Each cell's share of foreign nodes, fitted by expectation-maximisation to
// its chains: each round, the share of its nodes that foreign molecules
// explain under its share of the round before, shrunk towards the median
// cell's by kPriorVotes nodes (the median, not the mean: a doublet's second
// gamete looks like foreign reads at every other node). Half of the foreign
// nodes show the cell's own haplotype and pass for its own, so a step goes
// about half of the way to the fixed point: the step is doubled. A cell with
// fewer than kPriorVotes nodes shows too few foreign ones to tell its own
// share (one fitted to them feeds on itself) and takes the median cell's;
// without any cell of that many nodes the decoding keeps cellModels. The
// thetas are those of read errors alone, the cleanest cells' share of
// mismatched votes: each cell's excess is its foreign share. The last
// round's forward-backward also decodes the cells, under the shares it
// starts from; its step leaves the shares the next round of site checks
// starts from. Returns whether the cells were decoded.
bool fitAndDecodeWithForeignShares(std::vector<ChromosomeChains>& chroms, const ReportSettings& s,
                                   CleanDecoding& fit, size_t threads) {
  const size_t cells = fit.cellModels.size();
  const double errors = fit.cleanMismatch - fit.mismatch;
  // One foreign molecule covers the cell's nodes as far apart as its own
  // molecules do: the span within which its nodes are joined.
  std::vector<double> fragment(cells, 0);
  for (const ChromosomeChains& c : chroms) {
    for (size_t cell = 0; cell < cells; ++cell) {
      fragment[cell] = std::max(fragment[cell], static_cast<double>(c.moleculeSpan[cell]));
    }
  }
  // Every cell's model has the same thetas: tabulated once, each cell's
  // a copy with its share and fragment.
  const ModelParams shared = cellModel(s, fit.thetaREF, fit.thetaALT, errors);
  const auto model = [&](size_t cell, double share) {
    ModelParams m = shared;
    m.foreignShare = share;
    m.fragmentBp = fragment[cell];
    return m;
  };
  // The steps between nodes do not change with the share: worked out once
  // for all the rounds.
  parallelFor(cells, threads, [&](size_t cell) {
    ModelParams m;  // the steps need cmPmb and fragmentBp alone
    m.cmPmb = s.model.cmPmb;
    m.fragmentBp = fragment[cell];
    for (ChromosomeChains& c : chroms) foreignStepsInto(c.decoded[cell].nodes, m, c.decoded[cell].steps);
  });
  // Later rounds of site checks start from the shares of the round before.
  // The first round's decoding, under the run's noise, only seeds the site
  // checks and noise of the next: one pass less does for it.
  const bool first = fit.foreignShares.size() != cells;
  if (first) fit.foreignShares.assign(cells, kForeignStart);
  const int rounds = first ? kForeignRounds - 1 : kForeignRounds;
  std::vector<std::pair<double, double>> expected(cells);
  for (int round = 0; round < rounds; ++round) {
    const bool last = round + 1 == rounds;
    parallelFor(cells, threads, [&](size_t cell) {
      const ModelParams m = model(cell, fit.foreignShares[cell]);
      expected[cell] = expectedForeign(chroms, cell, m, last);
      if (last) fit.decodingModels[cell] = m;
    });
    std::vector<double> shares;
    for (const auto& [foreign, nodes] : expected) {
      if (nodes >= kPriorVotes) shares.push_back(foreign / nodes);
    }
    if (shares.empty()) {
      // No cell has the nodes to tell its share (the first round finds
      // that, the nodes being the same in every round).
      fit.foreignShares.clear();
      fit.decodingModels = fit.cellModels;
      return false;
    }
    const double typical = median(std::move(shares));
    for (size_t cell = 0; cell < cells; ++cell) {
      const auto [foreign, nodes] = expected[cell];
      const double share = nodes >= kPriorVotes ? (foreign + kPriorVotes * typical) / (nodes + kPriorVotes) : typical;
      fit.foreignShares[cell] = std::clamp(2 * share - fit.foreignShares[cell], kMinForeign, kMaxForeign);
    }
  }
  return true;
}

void decodeAll(std::vector<ChromosomeChains>& chroms, CleanDecoding& fit, const ReportSettings& s, size_t threads) {
  // Every chromosome has a chain for every cell: the cells are the items.
  const size_t cells = chroms.empty() ? 0 : chroms.front().full.size();
  const bool firstDecoding = !chroms.empty() && chroms.front().moleculeSpan.empty();
  for (ChromosomeChains& c : chroms) {
    c.moleculeSpan.resize(cells);
    c.decoded.resize(cells);
  }
  parallelFor(cells, threads, [&](size_t cell) {
    for (ChromosomeChains& c : chroms) {
      if (firstDecoding) c.moleculeSpan[cell] = moleculeSpan(c.full[cell].nodes, s.moleculeBp);
      withoutFlaggedInto(c.full[cell], c.sites.flags, c.moleculeSpan[cell], c.decoded[cell]);
    }
  });
  if (s.foreignReads && fitAndDecodeWithForeignShares(chroms, s, fit, threads)) return;
  parallelFor(cells, threads, [&](size_t cell) {
    for (ChromosomeChains& c : chroms) decodeCell(c.decoded[cell], fit.decodingModels[cell]);
  });
}

// The steps' memory, kept from round to round, given back once the rounds
// are over.
void releaseSteps(std::vector<ChromosomeChains>& chroms, size_t threads) {
  const size_t cells = chroms.empty() ? 0 : chroms.front().decoded.size();
  parallelFor(cells, threads, [&](size_t cell) {
    for (ChromosomeChains& c : chroms) {
      if (cell < c.decoded.size()) std::vector<ForeignStep>().swap(c.decoded[cell].steps);
    }
  });
}

double medianDiscordance(const std::vector<CellChain>& cells) {
  std::vector<double> shares;
  for (const CellChain& cell : cells) {
    int64_t pairs = 0, discordant = 0;
    int previous = 0;
    for (const ChainObservation& n : cell.nodes) {
      const int vote = voteOf(n);
      if (vote == 0) continue;
      if (previous != 0) {
        ++pairs;
        discordant += vote != previous;
      }
      previous = vote;
    }
    if (pairs >= 10) shares.push_back(static_cast<double>(discordant) / static_cast<double>(pairs));
  }
  return shares.empty() ? std::nan("") : median(std::move(shares));
}

}  // namespace

const CellChain& decodedCell(const ChromosomeChains& c, size_t cell) {
  return c.decoded.empty() ? c.full[cell] : c.decoded[cell];
}

ChromosomeChains chromosomeChainsOf(ChromosomeRun&& run, const std::string& prefix) {
  ChromosomeChains c;
  c.sites.chrom = run.chrom;
  c.full = cellChainsOf(run, prefix);
  c.sites.snps = std::move(run.snps);
  c.sites.flags.assign(c.sites.snps.size(), 0);
  c.sites.runDiscordance = medianDiscordance(c.full);
  return c;
}

CleanDecoding cleanAndDecode(std::vector<ChromosomeChains>& chroms, const ReportSettings& s, int64_t cellCount) {
  CleanDecoding fit;
  const size_t threads = static_cast<size_t>(std::max<int64_t>(s.threads, 1));
  if (!s.redecode) {
    // The run's states and model as they are; the sites and noise are
    // still measured against them.
    measureAndFit(chroms, s, cellCount, fit);
    fit.cellModels.assign(static_cast<size_t>(cellCount), s.model);
    fit.decodingModels = fit.cellModels;
    return fit;
  }
  bool current = false;  // the noise and tallies are those of the last decoding
  for (int64_t round = 0; round < std::max<int64_t>(s.siteRounds, 1); ++round) {
    measureAndFit(chroms, s, cellCount, fit);
    // The first fit comes from the run's decoding under the run's model; the
    // cells are decoded twice at least, the second time under a fit to the
    // report's own decoding.
    bool changed = round < 2;
    std::vector<std::vector<uint8_t>> flags(chroms.size());
    if (s.siteQc) {
      // Each vote may be wrong by the cells' noise and by a crossover near
      // the row that the neighbours' agreement does not catch.
      const double noise = std::clamp(fit.mismatch + 0.02, 0.02, 0.25);
      std::vector<int64_t> moved(chroms.size(), 0);
      parallelFor(chroms.size(), threads, [&](size_t k) {
        flags[k] = siteFlags(chroms[k], noise, s.siteLlr);
        for (size_t r = 0; r < flags[k].size(); ++r) moved[k] += (flags[k][r] != 0) != (chroms[k].sites.flags[r] != 0);
      });
      // A round that moves fewer rows than this share changes the cells'
      // decoding too little to be worth another.
      int64_t rows = 0, movedRows = 0;
      for (size_t k = 0; k < chroms.size(); ++k) {
        rows += static_cast<int64_t>(flags[k].size());
        movedRows += moved[k];
      }
      changed |= static_cast<double>(movedRows) > kSettledShare * static_cast<double>(rows);
    }
    if (!changed) {
      // The flags stay those the last decoding left out.
      current = true;
      break;
    }
    if (s.siteQc) {
      for (size_t k = 0; k < chroms.size(); ++k) chroms[k].sites.flags = std::move(flags[k]);
    }
    decodeAll(chroms, fit, s, threads);
    ++fit.rounds;
  }
  if (!current) measureAndFit(chroms, s, cellCount, fit);
  releaseSteps(chroms, threads);
  return fit;
}

}  // namespace hapsweep
