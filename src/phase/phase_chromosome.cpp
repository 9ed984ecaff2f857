// Phasing a diploid donor from its gametes.
//
// A gamete carries along each chromosome a mosaic of the donor's two
// haplotypes, with a crossover every so many megabases, so between crossovers
// all alleles one cell shows come from one haplotype. The unknown of a SNP
// row is its orientation: whether haplotype 1 carries its REF or its ALT
// allele. Given the orientations, swapping the REF and ALT counts of the rows
// whose haplotype 1 carries ALT turns every cell's reads into what the
// crossover model of src/hmm explains, with state 1 for haplotype 1
// everywhere. The orientations are chosen to make all cells' reads likely
// under that model:
//
// 1. Start: consecutive informative entries of a cell vote on whether their
//    two rows share an orientation (the same allele class shown: yes; a
//    different one: no), each vote weighted by the chance that no crossover
//    lies between them. Rows are oriented left to right, each by the votes
//    from rows already oriented.
// 2. A round runs forward-backward over every cell's chain under the current
//    orientations (cells in parallel) and turns the posteriors into two exact
//    log-likelihood ratios of the current orientation against a change:
//    - per row, flipping that row alone. At a node, the posterior with the
//      node's own emission divided out is the state the cell's other reads
//      predict; the node's likelihood under its current emissions against
//      its swapped ones is summed over the row's cells.
//    - per cut between neighbouring rows, flipping every row to its right.
//      For a cell whose gap spans the cut this swaps the states on one side
//      of the gap, which exchanges stay and switch there: with p the gap's
//      switch probability and s its posterior switch probability the ratio
//      is -ln((1 - s) p / (1 - p) + s (1 - p) / p). Cuts sum it over the
//      gaps that span them (a difference array).
//    A round first flips the right side of each run of cuts whose ratio is
//    clearly negative, at the run's lowest cut: these are switch errors,
//    which no change of single rows mends (a round of these that lowers the
//    likelihood is undone, and such flips stop). Without any, it flips the
//    rows whose ratio is negative, most negative first, but no two that
//    share a cell: those flips are exact together, so every such round
//    raises the likelihood. Rounds stop when nothing changes.
// 3. Blocks break at the cuts whose ratio stays below minLinkLlr (0 where no
//    cell bridges the cut); a row is phased when its ratio reaches
//    minSnpLlr.
//
// A round costs a constant amount of work per count entry and per row, and
// the rounds are bounded, so the whole is linear in the entries.

#include "phase/phase_chromosome.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "hmm/forward_backward.hpp"
#include "hmm/site_check.hpp"

namespace hapsweep {
namespace {

// The count entries of a chromosome cell by cell (each cell's rows rising,
// the order of its chain) and, as indices into that order, row by row.
struct EntryTable {
  std::vector<int64_t> cellStart;  // cells + 1 offsets
  std::vector<int64_t> row;        // 0-based row of each entry
  std::vector<int64_t> cell;       // 0-based cell of each entry
  std::vector<int64_t> cRef;
  std::vector<int64_t> cAlt;
  std::vector<int64_t> rowStart;    // rows + 1 offsets into rowEntries
  std::vector<int64_t> rowEntries;  // entry indices, row by row, cells rising
};

// Stable counting sort: the indices of `keys` ordered by key.
std::vector<int64_t> orderByKey(const std::vector<int64_t>& keys, const std::vector<int64_t>& items, size_t keyCount,
                                std::vector<int64_t>& start) {
  start.assign(keyCount + 1, 0);
  for (int64_t item : items) ++start[static_cast<size_t>(keys[static_cast<size_t>(item)]) + 1];
  for (size_t k = 0; k < keyCount; ++k) start[k + 1] += start[k];
  std::vector<int64_t> next(start.begin(), start.end() - 1);
  std::vector<int64_t> ordered(items.size());
  for (int64_t item : items) ordered[static_cast<size_t>(next[static_cast<size_t>(keys[static_cast<size_t>(item)])]++)] = item;
  return ordered;
}

EntryTable tabulateEntries(const ChromosomeRun& run) {
  const size_t count = run.totalEntries.size();
  const size_t rows = run.snps.size();
  const size_t cells = static_cast<size_t>(run.cellCount);
  std::vector<int64_t> rowOf(count), cellOf(count), identity(count);
  for (size_t i = 0; i < count; ++i) {
    rowOf[i] = run.totalEntries[i].row - 1;
    cellOf[i] = run.totalEntries[i].cell - 1;
    identity[i] = static_cast<int64_t>(i);
  }
  // hapsweep writes its entries row by row; anything else is put in that order first.
  if (!std::is_sorted(rowOf.begin(), rowOf.end())) {
    std::vector<int64_t> unused;
    identity = orderByKey(rowOf, identity, rows, unused);
  }
  EntryTable table;
  const std::vector<int64_t> byCell = orderByKey(cellOf, identity, cells, table.cellStart);
  table.row.resize(count);
  table.cell.resize(count);
  table.cRef.resize(count);
  table.cAlt.resize(count);
  for (size_t e = 0; e < count; ++e) {
    const size_t i = static_cast<size_t>(byCell[e]);
    table.row[e] = rowOf[i];
    table.cell[e] = cellOf[i];
    table.cAlt[e] = run.altValues[i];
    table.cRef[e] = run.totalEntries[i].value - run.altValues[i];
  }
  for (size_t c = 0; c < cells; ++c) {
    for (int64_t e = table.cellStart[c] + 1; e < table.cellStart[c + 1]; ++e) {
      if (table.row[static_cast<size_t>(e)] == table.row[static_cast<size_t>(e) - 1]) {
        fail(1, run.chrom + "_totalCount.mtx: cell " + std::to_string(c + 1) + " has two entries at row " +
                    std::to_string(table.row[static_cast<size_t>(e)] + 1));
      }
    }
  }
  std::vector<int64_t> entries(count);
  for (size_t e = 0; e < count; ++e) entries[e] = static_cast<int64_t>(e);
  table.rowEntries = orderByKey(table.row, entries, rows, table.rowStart);
  return table;
}

// +1 when the entry shows more ALT than REF reads, -1 for the reverse, 0 on a tie.
int alleleClass(const EntryTable& table, size_t e) {
  return (table.cAlt[e] > table.cRef[e]) - (table.cAlt[e] < table.cRef[e]);
}

std::vector<uint8_t> initialOrientation(const EntryTable& table, const std::vector<int64_t>& positions,
                                        const ModelParams& model) {
  const size_t count = table.row.size();
  std::vector<int64_t> previous(count, -1);  // the cell's previous informative entry
  for (size_t c = 0; c + 1 < table.cellStart.size(); ++c) {
    int64_t last = -1;
    for (int64_t e = table.cellStart[c]; e < table.cellStart[c + 1]; ++e) {
      previous[static_cast<size_t>(e)] = last;
      if (alleleClass(table, static_cast<size_t>(e)) != 0) last = e;
    }
  }
  std::vector<uint8_t> flipped(positions.size(), 0);
  for (size_t r = 0; r < positions.size(); ++r) {
    double votes = 0;
    for (int64_t j = table.rowStart[r]; j < table.rowStart[r + 1]; ++j) {
      const size_t e = static_cast<size_t>(table.rowEntries[static_cast<size_t>(j)]);
      const int64_t before = previous[e];
      const int here = alleleClass(table, e);
      if (before < 0 || here == 0) continue;
      const size_t b = static_cast<size_t>(before);
      const size_t rowBefore = static_cast<size_t>(table.row[b]);
      const double together = 1 - 2 * std::min(0.5, getTrans(positions[rowBefore], positions[r], model.cmPmb));
      const int sign = here * alleleClass(table, b) * (flipped[rowBefore] ? -1 : 1);
      votes += sign * together;
    }
    flipped[r] = votes < 0;
  }
  return flipped;
}

// The ratios of one round, for the orientations it was computed under.
struct RoundScores {
  std::vector<double> support;     // by entry: its node's share of its row's ratio
  std::vector<double> link;        // by entry: the ratio of the gap to the cell's next entry
  std::vector<double> rowLlr;      // by row
  std::vector<double> cutLlr;      // by cut r, between rows r and r + 1
  std::vector<int64_t> cutCells;   // by cut: cells whose gap spans it
  std::vector<int8_t> predicted;   // by entry: the state (1, 2) the cell's other reads put it in, 0 unsure
  std::vector<double> state1;      // by entry: P(state 1 | the cell's other reads)
  double logLikelihood = 0;        // of all cells' reads
};

double logOf(double probability) {
  return probability > 0 ? std::log(probability) : -std::numeric_limits<double>::infinity();
}

// ln(a e^x + b e^y) for weights a, b in [0, 1], finite x or y.
double logMix(double a, double x, double b, double y) {
  const double top = std::max(x, y);
  return top + std::log(a * std::exp(x - top) + b * std::exp(y - top));
}

// The ratio of keeping the node's emissions against swapping them, given
// the state predicted by the cell's other reads.
double nodeSupport(const std::array<double, 2>& posterior, const std::array<double, 2>& em) {
  const double l0 = logOf(posterior[0]) - em[0];
  const double l1 = logOf(posterior[1]) - em[1];
  const double top = std::max(l0, l1);
  double w0 = std::exp(l0 - top), w1 = std::exp(l1 - top);
  const double sum = w0 + w1;
  w0 /= sum;
  w1 /= sum;
  return logMix(w0, em[0], w1, em[1]) - logMix(w0, em[1], w1, em[0]);
}

// The state the cell's other reads put a node in: the posterior with the
// node's own emission divided out, when it is sure enough.
int8_t predictedState(const std::array<double, 2>& posterior, const std::array<double, 2>& em) {
  const double l0 = logOf(posterior[0]) - em[0];
  const double l1 = logOf(posterior[1]) - em[1];
  const double margin = std::log(9.0);  // 0.9 against 0.1
  return l0 - l1 >= margin ? 1 : l1 - l0 >= margin ? 2 : 0;
}

double otherReadsState1(const std::array<double, 2>& posterior, const std::array<double, 2>& em) {
  const double l0 = logOf(posterior[0]) - em[0];
  const double l1 = logOf(posterior[1]) - em[1];
  if (!std::isfinite(l0) || !std::isfinite(l1)) return l0 > l1 ? 1 : l1 > l0 ? 0 : 0.5;
  return 1 / (1 + std::exp(l1 - l0));
}

// The ratio of a gap against exchanging its stay and switch.
double gapLink(int64_t posA, int64_t posB, double switchPosterior, const ModelParams& model) {
  const double p = std::clamp(getTrans(posA, posB, model.cmPmb), 1e-12, 0.5);
  const double s = std::clamp(switchPosterior, 0.0, 1.0);
  return -std::log((1 - s) * p / (1 - p) + s * (1 - p) / p);
}

void scoreCells(const EntryTable& table, const std::vector<int64_t>& positions, const std::vector<uint8_t>& flipped,
                const PhaseParams& params, RoundScores& scores) {
  const size_t cells = table.cellStart.size() - 1;
  const size_t chunks = std::min(cells, std::max<size_t>(1, params.threads) * 16);
  std::vector<double> chunkLikelihood(chunks, 0);
  parallelFor(chunks, params.threads, [&](size_t chunk) {
    std::vector<ChainObservation> chain;
    for (size_t c = chunk * cells / chunks; c < (chunk + 1) * cells / chunks; ++c) {
      const size_t first = static_cast<size_t>(table.cellStart[c]);
      const size_t end = static_cast<size_t>(table.cellStart[c + 1]);
      chain.clear();
      for (size_t e = first; e < end; ++e) {
        const size_t r = static_cast<size_t>(table.row[e]);
        chain.push_back(flipped[r] ? ChainObservation{positions[r], table.cAlt[e], table.cRef[e]}
                                   : ChainObservation{positions[r], table.cRef[e], table.cAlt[e]});
      }
      const ChainPosterior posterior = forwardBackward(chain, params.model);
      chunkLikelihood[chunk] += posterior.logLikelihood;
      for (size_t k = 0; k < chain.size(); ++k) {
        const auto em = emissionOf(params.model, chain[k].cRef, chain[k].cAlt);
        scores.support[first + k] = nodeSupport(posterior.state[k], em);
        scores.predicted[first + k] = predictedState(posterior.state[k], em);
        scores.state1[first + k] = otherReadsState1(posterior.state[k], em);
        scores.link[first + k] =
            k + 1 < chain.size()
                ? gapLink(chain[k].pos, chain[k + 1].pos, posterior.switchProbability[k], params.model)
                : 0;
      }
    }
  });
  for (double part : chunkLikelihood) scores.logLikelihood += part;
}

void sumRows(const EntryTable& table, const PhaseParams& params, RoundScores& scores) {
  const size_t rows = table.rowStart.size() - 1;
  const size_t chunks = std::min(rows, std::max<size_t>(1, params.threads) * 16);
  parallelFor(chunks, params.threads, [&](size_t chunk) {
    for (size_t r = chunk * rows / chunks; r < (chunk + 1) * rows / chunks; ++r) {
      double sum = 0;
      for (int64_t j = table.rowStart[r]; j < table.rowStart[r + 1]; ++j) {
        sum += scores.support[static_cast<size_t>(table.rowEntries[static_cast<size_t>(j)])];
      }
      scores.rowLlr[r] = sum;
    }
  });
}

void sumCuts(const EntryTable& table, RoundScores& scores) {
  const size_t rows = table.rowStart.size() - 1;
  std::vector<double> llrStep(rows + 1, 0);
  std::vector<int64_t> cellStep(rows + 1, 0);
  for (size_t c = 0; c + 1 < table.cellStart.size(); ++c) {
    for (int64_t e = table.cellStart[c]; e + 1 < table.cellStart[c + 1]; ++e) {
      const size_t from = static_cast<size_t>(table.row[static_cast<size_t>(e)]);
      const size_t to = static_cast<size_t>(table.row[static_cast<size_t>(e) + 1]);
      llrStep[from] += scores.link[static_cast<size_t>(e)];
      llrStep[to] -= scores.link[static_cast<size_t>(e)];
      ++cellStep[from];
      --cellStep[to];
    }
  }
  double llr = 0;
  int64_t bridging = 0;
  for (size_t cut = 0; cut + 1 < rows; ++cut) {
    llr += llrStep[cut];
    bridging += cellStep[cut];
    scores.cutLlr[cut] = bridging > 0 ? llr : 0;
    scores.cutCells[cut] = bridging;
  }
}

RoundScores scoreRound(const EntryTable& table, const std::vector<int64_t>& positions,
                       const std::vector<uint8_t>& flipped, const PhaseParams& params) {
  const size_t rows = positions.size();
  RoundScores scores;
  scores.support.assign(table.row.size(), 0);
  scores.link.assign(table.row.size(), 0);
  scores.rowLlr.assign(rows, 0);
  scores.cutLlr.assign(rows > 0 ? rows - 1 : 0, 0);
  scores.cutCells.assign(scores.cutLlr.size(), 0);
  scores.predicted.assign(table.row.size(), 0);
  scores.state1.assign(table.row.size(), 0.5);
  scoreCells(table, positions, flipped, params, scores);
  sumRows(table, params, scores);
  sumCuts(table, scores);
  return scores;
}

// Flips everything right of the lowest cut of each run of cuts that are
// clearly against the current orientation. Returns whether any was.
bool flipSwitchErrors(const RoundScores& scores, double minLinkLlr, std::vector<uint8_t>& flipped) {
  const size_t cuts = scores.cutLlr.size();
  std::vector<uint8_t> toggle(cuts, 0);
  bool any = false;
  for (size_t cut = 0; cut < cuts;) {
    if (!(scores.cutLlr[cut] < -minLinkLlr)) {
      ++cut;
      continue;
    }
    size_t lowest = cut;
    for (; cut < cuts && scores.cutLlr[cut] < -minLinkLlr; ++cut) {
      if (scores.cutLlr[cut] < scores.cutLlr[lowest]) lowest = cut;
    }
    toggle[lowest] = 1;
    any = true;
  }
  uint8_t parity = 0;
  for (size_t r = 1; r < flipped.size(); ++r) {
    parity ^= toggle[r - 1];
    flipped[r] ^= parity;
  }
  return any;
}

// Flips the rows whose ratio is negative, most negative first, skipping a
// row that shares a cell with one already flipped: rows interact only
// through their cells' chains, so the flips made are exact together and
// every such round raises the likelihood. Returns whether any row flipped.
bool flipAgainstRows(const EntryTable& table, const RoundScores& scores, std::vector<uint8_t>& flipped) {
  // A row its reads cannot orient (a tie) scores 0 either way, give or take
  // rounding: only a real gain moves it.
  constexpr double kGain = 1e-6;
  std::vector<size_t> against;
  for (size_t r = 0; r < flipped.size(); ++r) {
    if (scores.rowLlr[r] < -kGain) against.push_back(r);
  }
  std::sort(against.begin(), against.end(),
            [&](size_t a, size_t b) { return scores.rowLlr[a] < scores.rowLlr[b] || (scores.rowLlr[a] == scores.rowLlr[b] && a < b); });
  std::vector<uint8_t> cellTaken(table.cellStart.size() - 1, 0);
  for (size_t r : against) {
    const auto first = table.rowEntries.begin() + table.rowStart[r];
    const auto last = table.rowEntries.begin() + table.rowStart[r + 1];
    const auto taken = [&](int64_t e) { return cellTaken[static_cast<size_t>(table.cell[static_cast<size_t>(e)])] != 0; };
    if (std::any_of(first, last, taken)) continue;
    for (auto e = first; e != last; ++e) cellTaken[static_cast<size_t>(table.cell[static_cast<size_t>(*e)])] = 1;
    flipped[r] ^= 1;
  }
  return !against.empty();
}

void assembleBlocks(const EntryTable& table, const RoundScores& scores, const PhaseParams& params,
                    ChromosomePhase& phase) {
  const size_t rows = phase.rows.size();
  std::vector<int64_t> cellStamp(table.cellStart.size() - 1, -1);
  size_t segmentStart = 0;
  for (size_t r = 0; r < rows; ++r) {
    const bool last = r + 1 == rows;
    const bool breaks = !last && scores.cutLlr[r] < params.minLinkLlr && phase.rows[r].pos != phase.rows[r + 1].pos;
    if (!last && !breaks) continue;
    PhaseBlock block;
    size_t firstPhased = rows, lastPhased = 0;
    for (size_t i = segmentStart; i <= r; ++i) {
      if (!phase.rows[i].phased) continue;
      firstPhased = std::min(firstPhased, i);
      lastPhased = i;
      ++block.phasedSnps;
      for (int64_t j = table.rowStart[i]; j < table.rowStart[i + 1]; ++j) {
        const size_t e = static_cast<size_t>(table.rowEntries[static_cast<size_t>(j)]);
        const size_t cell = static_cast<size_t>(table.cell[e]);
        if (cellStamp[cell] != static_cast<int64_t>(phase.blocks.size())) {
          cellStamp[cell] = static_cast<int64_t>(phase.blocks.size());
          ++block.cells;
        }
      }
    }
    if (block.phasedSnps == 1) {
      phase.rows[firstPhased].phased = false;  // one SNP alone has no phase to give
    } else if (block.phasedSnps > 1) {
      block.id = phase.rows[firstPhased].pos;
      block.firstPos = block.id;
      block.lastPos = phase.rows[lastPhased].pos;
      block.snps = static_cast<int64_t>(lastPhased - firstPhased + 1);
      for (size_t i = firstPhased; i <= lastPhased; ++i) {
        if (phase.rows[i].phased) phase.rows[i].block = block.id;
      }
      phase.blocks.push_back(block);
    }
    segmentStart = r + 1;
  }
}

// The rounds of decoding and flipping from `flipped` until nothing
// changes or the rounds run out; gives the last round's scores.
RoundScores orientRows(const EntryTable& table, const std::vector<int64_t>& positions, const PhaseParams& params,
                       std::vector<uint8_t>& flipped, ChromosomePhase& phase) {
  // Flips of whole sides are exact one at a time only; should a round of
  // them lower the likelihood, it is undone and only rows move from then on.
  bool sidesMove = true;
  std::vector<uint8_t> beforeSides;
  double likelihoodBeforeSides = 0;
  RoundScores scores;
  phase.converged = false;
  for (int64_t round = 0;; ++round) {
    scores = scoreRound(table, positions, flipped, params);
    if (!beforeSides.empty() && scores.logLikelihood < likelihoodBeforeSides) {
      flipped = beforeSides;
      sidesMove = false;
      scores = scoreRound(table, positions, flipped, params);
    }
    beforeSides.clear();
    phase.iterations = round;
    if (round == params.maxIterations) break;
    if (sidesMove) {
      const std::vector<uint8_t> current = flipped;
      if (flipSwitchErrors(scores, params.minLinkLlr, flipped)) {
        beforeSides = current;
        likelihoodBeforeSides = scores.logLikelihood;
        continue;
      }
    }
    if (!flipAgainstRows(table, scores, flipped)) {
      phase.converged = true;
      break;
    }
  }
  return scores;
}

constexpr int kSiteCheckPasses = 2;

// The chance that a cell's vote shows the allele of the other state than
// its other reads give it (read errors, foreign reads, a misdecoded
// neighbourhood): the share of such votes, and a margin.
double voteNoise(int64_t against, int64_t all) {
  return (all > 0 ? static_cast<double>(against) / static_cast<double>(all) : 0.05) + 0.02;
}
// A row is flagged when another kind of site explains its votes better by
// this, and by the weight of one vote: a row whose cells of one state show
// only the other state's allele is no SNP to phase. A true SNP lost this
// way is left unphased; a wrong one phased would mislead the second run.
constexpr double kSiteLlr = 2.0;
constexpr double kLoneVotes = 1.0;

// One entry's vote, its row oriented as `flipped` says, beside the state
// (1 or 2) that the cell's other reads give; none for an entry without a
// state, of a flagged row, or with as many REF as ALT reads.
struct OrientedVote {
  int state;
  bool alt;  // the entry's majority allele is ALT
};

std::optional<OrientedVote> orientedVote(const EntryTable& table, const RoundScores& scores,
                                         const std::vector<uint8_t>& flipped, const std::vector<uint8_t>& siteFlags,
                                         size_t e) {
  const size_t r = static_cast<size_t>(table.row[e]);
  const int state = scores.predicted[e];
  const int64_t cRef = flipped[r] ? table.cAlt[e] : table.cRef[e];
  const int64_t cAlt = flipped[r] ? table.cRef[e] : table.cAlt[e];
  if (state == 0 || siteFlags[r] != 0 || cRef == cAlt) return std::nullopt;
  return OrientedVote{state, cAlt > cRef};
}

// Flags the rows whose votes, oriented as `flipped` says and set against
// the state each cell's other reads give, fit another kind of site better
// than a heterozygous SNP. Returns whether a new row was flagged.
bool flagWrongSites(const EntryTable& table, const RoundScores& scores, const std::vector<uint8_t>& flipped,
                    std::vector<uint8_t>& siteFlags) {
  const size_t rows = siteFlags.size();
  std::vector<SiteVotes> votes(rows);
  int64_t all = 0, against = 0;
  for (size_t e = 0; e < table.row.size(); ++e) {
    const std::optional<OrientedVote> vote = orientedVote(table, scores, flipped, siteFlags, e);
    if (!vote) continue;
    const size_t r = static_cast<size_t>(table.row[e]);
    ++votes[r].votes[static_cast<size_t>(vote->state - 1)];
    votes[r].altVotes[static_cast<size_t>(vote->state - 1)] += vote->alt;
    ++all;
    against += vote->alt != (vote->state == 2);
  }
  const double noise = voteNoise(against, all);
  bool any = false;
  for (size_t r = 0; r < rows; ++r) {
    if (siteFlags[r] != 0) continue;
    siteFlags[r] = checkSite(votes[r], noise, kSiteLlr, kLoneVotes);
    any |= siteFlags[r] != 0;
  }
  return any;
}

// The entries of flagged rows without reads: they weigh nothing.
void withoutFlaggedRows(const std::vector<uint8_t>& siteFlags, EntryTable& table) {
  for (size_t e = 0; e < table.row.size(); ++e) {
    if (siteFlags[static_cast<size_t>(table.row[e])] == 0) continue;
    table.cRef[e] = 0;
    table.cAlt[e] = 0;
  }
}

// What a SNP row of the VCF may be. A heterozygous SNP shows in each cell
// the allele of the haplotype the cell carries there; a homozygous site one
// allele in every cell; a paralog or a bad call both alleles at random.
enum RowKind : size_t { kindHet, kindHomRef, kindHomAlt, kindBoth, kindCount };
using KindLogLikelihoods = std::array<double, kindCount>;

// A wrong kind's prior never falls below this, however clean the rows
// look: a row without evidence then never passes for a heterozygous SNP
// on the prior alone where wrong sites are common.
constexpr double kMinKindPrior = 0.002;
constexpr int kPriorRounds = 50;

// Per row, ln P(its cells' reads | each kind), under the orientation of
// `flipped` and each cell's state from its other reads (state1). A cell
// counts each allele it shows once, wrong with probability `noise`, so that
// duplicates and one fragment's reads weigh as one; the heterozygous kind
// takes either orientation with probability 0.5, as the row's own reads
// chose it.
std::vector<KindLogLikelihoods> kindLikelihoods(const EntryTable& table, const RoundScores& scores,
                                                const std::vector<uint8_t>& flipped, double noise, size_t threads) {
  const double e = std::clamp(noise, 1e-4, 0.45);
  const double logRight = std::log1p(-e), logWrong = std::log(e), logHalf = std::log(0.5);
  const size_t rows = flipped.size();
  std::vector<KindLogLikelihoods> out(rows, KindLogLikelihoods{0, 0, 0, 0});
  const size_t chunks = std::min(rows, std::max<size_t>(1, threads) * 16);
  parallelFor(chunks, threads, [&](size_t chunk) {
    for (size_t r = chunk * rows / chunks; r < (chunk + 1) * rows / chunks; ++r) {
      std::array<double, 2> het{0, 0};
      KindLogLikelihoods& ll = out[r];
      for (int64_t j = table.rowStart[r]; j < table.rowStart[r + 1]; ++j) {
        const size_t entry = static_cast<size_t>(table.rowEntries[static_cast<size_t>(j)]);
        const bool seenRef = (flipped[r] ? table.cAlt[entry] : table.cRef[entry]) > 0;
        const bool seenAlt = (flipped[r] ? table.cRef[entry] : table.cAlt[entry]) > 0;
        if (!seenRef && !seenAlt) continue;
        const double showsRef = seenRef * logRight + seenAlt * logWrong;
        const double showsAlt = seenAlt * logRight + seenRef * logWrong;
        const double q = scores.state1[entry];
        het[0] += logMix(q, showsRef, 1 - q, showsAlt);
        het[1] += logMix(q, showsAlt, 1 - q, showsRef);
        ll[kindHomRef] += showsRef;
        ll[kindHomAlt] += showsAlt;
        ll[kindBoth] += (seenRef + seenAlt) * logHalf;
      }
      ll[kindHet] = logMix(0.5, het[0], 0.5, het[1]);
    }
  });
  return out;
}

// Per row, P(heterozygous SNP | its cells' reads). The kinds' shares among
// the chromosome's rows with reads are the priors, fitted to those rows
// (EM); the two homozygous kinds share one, as the orientation that names
// them is arbitrary.
std::vector<double> hetPosteriors(const EntryTable& table, const RoundScores& scores,
                                  const std::vector<uint8_t>& flipped, double noise, size_t threads) {
  const std::vector<KindLogLikelihoods> ll = kindLikelihoods(table, scores, flipped, noise, threads);
  // Each covered row's likelihoods, scaled to its largest.
  std::vector<std::array<double, kindCount>> scaled;
  std::vector<size_t> covered;
  for (size_t r = 0; r < ll.size(); ++r) {
    if (table.rowStart[r + 1] == table.rowStart[r]) continue;
    covered.push_back(r);
    const double top = *std::max_element(ll[r].begin(), ll[r].end());
    std::array<double, kindCount> x;
    for (size_t k = 0; k < kindCount; ++k) x[k] = std::exp(ll[r][k] - top);
    scaled.push_back(x);
  }
  const auto posterior = [](const std::array<double, kindCount>& x, const std::array<double, kindCount>& prior) {
    std::array<double, kindCount> w;
    double sum = 0;
    for (size_t k = 0; k < kindCount; ++k) sum += w[k] = x[k] * prior[k];
    for (double& v : w) v /= sum;
    return w;
  };
  std::array<double, kindCount> prior{0.9, 0.025, 0.025, 0.05};
  for (int round = 0; round < kPriorRounds && !scaled.empty(); ++round) {
    std::array<double, kindCount> sum{0, 0, 0, 0};
    for (const auto& x : scaled) {
      const auto w = posterior(x, prior);
      for (size_t k = 0; k < kindCount; ++k) sum[k] += w[k];
    }
    const double n = static_cast<double>(scaled.size());
    const double hom = std::max(2 * kMinKindPrior, (sum[kindHomRef] + sum[kindHomAlt]) / n);
    const double both = std::max(kMinKindPrior, sum[kindBoth] / n);
    const double het = std::max(kMinKindPrior, 1 - hom - both);
    const double total = het + hom + both;
    const std::array<double, kindCount> next{het / total, hom / 2 / total, hom / 2 / total, both / total};
    const bool settled = std::fabs(next[kindHet] - prior[kindHet]) < 1e-6;
    prior = next;
    if (settled) break;
  }
  std::vector<double> out(ll.size(), prior[kindHet]);
  for (size_t i = 0; i < covered.size(); ++i) out[covered[i]] = posterior(scaled[i], prior)[kindHet];
  return out;
}

// The noise of the votes of the rows not flagged, as flagWrongSites counts it.
double noiseOfVotes(const EntryTable& table, const RoundScores& scores, const std::vector<uint8_t>& flipped,
                    const std::vector<uint8_t>& siteFlags) {
  int64_t all = 0, against = 0;
  for (size_t e = 0; e < table.row.size(); ++e) {
    const std::optional<OrientedVote> vote = orientedVote(table, scores, flipped, siteFlags, e);
    if (!vote) continue;
    ++all;
    against += vote->alt != (vote->state == 2);
  }
  return voteNoise(against, all);
}

double medianCellsPerRow(const std::vector<RowPhase>& rows) {
  std::vector<double> cells;
  for (const RowPhase& row : rows) {
    if (row.cells > 0) cells.push_back(static_cast<double>(row.cells));
  }
  if (cells.empty()) return 0;
  std::nth_element(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(cells.size() / 2), cells.end());
  return cells[cells.size() / 2];
}

}  // namespace

ChromosomePhase phaseChromosome(const ChromosomeRun& run, const PhaseParams& params) {
  ChromosomePhase phase;
  phase.chrom = run.chrom;
  const size_t rows = run.snps.size();
  std::vector<int64_t> positions(rows);
  phase.rows.resize(rows);
  for (size_t r = 0; r < rows; ++r) {
    positions[r] = run.snps[r].pos;
    phase.rows[r].pos = run.snps[r].pos;
    phase.rows[r].ref = run.snps[r].ref.empty() ? 'N' : run.snps[r].ref[0];
    phase.rows[r].alt = run.snps[r].alt.empty() ? 'N' : run.snps[r].alt[0];
  }
  const EntryTable table = tabulateEntries(run);
  for (size_t r = 0; r < rows; ++r) phase.rows[r].cells = table.rowStart[r + 1] - table.rowStart[r];
  phase.medianCells = medianCellsPerRow(phase.rows);
  for (size_t c = 0; c + 1 < table.cellStart.size(); ++c) {
    if (table.cellStart[c + 1] > table.cellStart[c]) ++phase.cellsWithReads;
  }
  if (rows == 0) {
    phase.unphasedReason = "no SNP rows";
    return phase;
  }
  if (phase.cellsWithReads < params.minCells) {
    phase.unphasedReason = std::to_string(phase.cellsWithReads) + " cells have reads, fewer than --minCells " +
                           std::to_string(params.minCells);
    return phase;
  }

  std::vector<uint8_t> flipped = initialOrientation(table, positions, params.model);
  RoundScores scores = orientRows(table, positions, params, flipped, phase);
  // The rows the cells show to be no heterozygous SNP carry no phase and
  // pull their neighbours' orientations: left out, the rest is oriented
  // again, until no more are found.
  std::vector<uint8_t> siteFlags(rows, 0);
  EntryTable checked = table;
  for (int pass = 0; pass < kSiteCheckPasses; ++pass) {
    if (!flagWrongSites(checked, scores, flipped, siteFlags)) break;
    withoutFlaggedRows(siteFlags, checked);
    scores = orientRows(checked, positions, params, flipped, phase);
  }

  // A row is phased only when its cells show a heterozygous SNP: both
  // alleles, each where the cells' haplotypes put it. A row whose cells
  // cannot tell it from a homozygous or both-allele site (one cell, or
  // cells of one haplotype only) stays unphased, as `uncertain`.
  const std::vector<double> het = params.minHetPosterior > 0
                                      ? hetPosteriors(table, scores, flipped,
                                                      noiseOfVotes(table, scores, flipped, siteFlags), params.threads)
                                      : std::vector<double>(rows, 1.0);
  for (size_t r = 0; r < rows; ++r) {
    RowPhase& row = phase.rows[r];
    double llr = scores.rowLlr[r];
    bool hap1Alt = flipped[r] != 0;
    if (llr < 0) {  // only when the rounds ran out: flipping the row alone is the better choice
      llr = -llr;
      hap1Alt = !hap1Alt;
    }
    row.llr = llr;
    row.hap1Alt = hap1Alt;
    row.siteFlag = siteFlags[r];
    row.hetPosterior = het[r];
    const bool oriented = llr >= params.minSnpLlr && siteFlags[r] == 0;
    row.uncertain = oriented && het[r] < params.minHetPosterior;
    row.phased = oriented && !row.uncertain;
  }
  assembleBlocks(table, scores, params, phase);
  return phase;
}

}  // namespace hapsweep
