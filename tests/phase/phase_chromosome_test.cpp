// The phasing of one chromosome on small sets with known haplotypes: every
// cell's reads carry the allele of its haplotype there.
#include "phase/phase_chromosome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/test_support.hpp"

namespace hapsweep {
namespace {

// A donor, its gametes and their reads.
struct Donor {
  std::vector<int64_t> positions;
  std::vector<bool> hap1Alt;               // the truth, per SNP
  std::vector<std::vector<int>> haplotype;  // per cell, per SNP: 1 or 2
  std::vector<std::vector<int64_t>> reads;  // per cell, per SNP: reads (0: no entry)
  std::vector<std::vector<bool>> wrong;     // per cell, per SNP: the reads show the other allele
  // Rows that are no heterozygous SNP (withWrongSites): per SNP 0 for a SNP,
  // else its kind; and per cell, per SNP, the ALT reads there.
  std::vector<int> kind;
  std::vector<std::vector<int64_t>> wrongAlt;
};

enum WrongKind { homRef = 1, homAlt, bothAlleles };

// `cells` gametes over `snps` SNPs 10 kb apart; each cell has one crossover
// at a SNP of its own or none, and 1 or 2 reads at a SNP with probability
// `coverage`; at a share `errors` of those the reads show the other allele.
Donor makeDonor(size_t snps, size_t cells, double coverage, unsigned seed, double errors = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  Donor d;
  for (size_t i = 0; i < snps; ++i) {
    d.positions.push_back(static_cast<int64_t>(10000 * (i + 1)));
    d.hap1Alt.push_back(unit(rng) < 0.5);
  }
  for (size_t c = 0; c < cells; ++c) {
    const int start = unit(rng) < 0.5 ? 1 : 2;
    const size_t crossover = unit(rng) < 0.5 ? static_cast<size_t>(unit(rng) * static_cast<double>(snps)) : snps;
    std::vector<int> hap(snps);
    std::vector<int64_t> reads(snps, 0);
    std::vector<bool> wrong(snps, false);
    for (size_t i = 0; i < snps; ++i) {
      hap[i] = i < crossover ? start : 3 - start;
      if (unit(rng) < coverage) reads[i] = unit(rng) < 0.7 ? 1 : 2;
      wrong[i] = unit(rng) < errors;
    }
    d.haplotype.push_back(hap);
    d.reads.push_back(reads);
    d.wrong.push_back(wrong);
  }
  return d;
}

bool showsAlt(const Donor& d, size_t cell, size_t snp) {
  return ((d.haplotype[cell][snp] == 2) != d.hap1Alt[snp]) != d.wrong[cell][snp];
}

// Turns a share of the rows into homozygous sites (every read REF, or
// every read ALT) and both-allele sites (each read either allele).
void withWrongSites(Donor& d, double share, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  d.kind.assign(d.positions.size(), 0);
  d.wrongAlt.assign(d.reads.size(), std::vector<int64_t>(d.positions.size(), 0));
  for (size_t i = 0; i < d.positions.size(); ++i) {
    if (unit(rng) >= share) continue;
    const double pick = unit(rng);
    d.kind[i] = pick < 0.25 ? homRef : pick < 0.5 ? homAlt : bothAlleles;
    for (size_t c = 0; c < d.reads.size(); ++c) {
      const int64_t n = d.reads[c][i];
      int64_t alt = d.kind[i] == homAlt ? n : 0;
      for (int64_t k = 0; d.kind[i] == bothAlleles && k < n; ++k) alt += unit(rng) < 0.5;
      d.wrongAlt[c][i] = alt;
    }
  }
}

// The run hapsweep would write for these reads: entries row by row.
ChromosomeRun runOf(const Donor& d) {
  ChromosomeRun run;
  run.chrom = "chr1";
  run.cellCount = static_cast<int64_t>(d.reads.size());
  for (size_t i = 0; i < d.positions.size(); ++i) {
    run.snps.push_back({d.positions[i], "A", "C"});
    for (size_t c = 0; c < d.reads.size(); ++c) {
      const int64_t n = d.reads[c][i];
      if (n == 0) continue;
      run.totalEntries.push_back({static_cast<int64_t>(i) + 1, static_cast<int64_t>(c) + 1, n});
      const bool wrongSite = !d.kind.empty() && d.kind[i] != 0;
      run.altValues.push_back(wrongSite ? d.wrongAlt[c][i] : showsAlt(d, c, i) ? n : 0);
    }
  }
  return run;
}

PhaseParams params() {
  PhaseParams p;
  p.model = ModelParams{0.1, 0.9, 1.0, {}};
  tabulateEmissions(p.model);
  p.threads = 3;
  return p;
}

// The rows whose phase disagrees with the truth, counted the better way
// round within each block.
size_t misoriented(const ChromosomePhase& phase, const Donor& d) {
  size_t wrong = 0;
  for (const PhaseBlock& block : phase.blocks) {
    size_t agree = 0, disagree = 0;
    for (size_t i = 0; i < phase.rows.size(); ++i) {
      if (phase.rows[i].block != block.id) continue;
      (phase.rows[i].hap1Alt == d.hap1Alt[i] ? agree : disagree) += 1;
    }
    wrong += std::min(agree, disagree);
  }
  return wrong;
}

TEST(PhaseChromosome, RecoversEveryOrientationOfANoiselessDonor) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const Donor d = makeDonor(200, 30, 0.3, seed);
    const ChromosomePhase phase = phaseChromosome(runOf(d), params());
    ASSERT_TRUE(phase.unphasedReason.empty());
    EXPECT_TRUE(phase.converged);
    ASSERT_EQ(phase.blocks.size(), 1u) << "seed " << seed;
    EXPECT_EQ(phase.blocks[0].id, d.positions[0]);
    EXPECT_EQ(phase.blocks[0].phasedSnps, 200);
    EXPECT_EQ(phase.blocks[0].cells, 30);
    EXPECT_EQ(misoriented(phase, d), 0u) << "seed " << seed;
    for (const RowPhase& row : phase.rows) {
      EXPECT_TRUE(row.phased);
      EXPECT_GE(row.llr, 2.0);
    }
  }
}

TEST(PhaseChromosome, OneSnpWhoseAltSitsOnTheOtherHaplotypeFromItsNeighbours) {
  Donor d = makeDonor(120, 30, 0.35, 7);
  std::fill(d.hap1Alt.begin(), d.hap1Alt.end(), false);
  d.hap1Alt[60] = true;
  const ChromosomePhase phase = phaseChromosome(runOf(d), params());
  ASSERT_EQ(phase.blocks.size(), 1u);
  for (size_t i = 0; i < phase.rows.size(); ++i) {
    ASSERT_TRUE(phase.rows[i].phased) << i;
    EXPECT_EQ(phase.rows[i].hap1Alt != phase.rows[0].hap1Alt, i == 60) << i;
  }
}

TEST(PhaseChromosome, BlocksBreakWhereNoCellBridges) {
  // Cells 0-14 have reads on SNPs 0-79 only, cells 15-29 on SNPs 80-159 only.
  Donor d = makeDonor(160, 30, 0.35, 11);
  for (size_t c = 0; c < 30; ++c) {
    for (size_t i = 0; i < 160; ++i) {
      if ((c < 15) != (i < 80)) d.reads[c][i] = 0;
    }
  }
  // The blocks' bounds are at stake here, not whether the rows at them
  // show both haplotypes' cells.
  PhaseParams p = params();
  p.minHetPosterior = 0;
  const ChromosomePhase phase = phaseChromosome(runOf(d), p);
  ASSERT_EQ(phase.blocks.size(), 2u);
  EXPECT_EQ(phase.blocks[0].firstPos, d.positions[0]);
  EXPECT_EQ(phase.blocks[0].lastPos, d.positions[79]);
  EXPECT_EQ(phase.blocks[1].id, d.positions[80]);
  EXPECT_EQ(phase.blocks[1].lastPos, d.positions[159]);
  EXPECT_EQ(phase.blocks[0].cells, 15);
  EXPECT_EQ(phase.blocks[1].cells, 15);
  EXPECT_EQ(misoriented(phase, d), 0u);
}

// SNPs whose reads, given the cells' true haplotypes, mostly show the
// allele of the other haplotype: no phase can get these right.
size_t againstTheirReads(const Donor& d) {
  size_t count = 0;
  for (size_t i = 0; i < d.positions.size(); ++i) {
    int64_t agree = 0, disagree = 0;
    for (size_t c = 0; c < d.reads.size(); ++c) (d.wrong[c][i] ? disagree : agree) += d.reads[c][i];
    count += disagree > agree;
  }
  return count;
}

TEST(PhaseChromosome, RoundsBringTheErrorsOfTheStartDownToWhatTheReadsTell) {
  // Three cells a SNP, one read in twelve showing the other allele: the
  // start's votes go wrong here and there; the rounds leave wrong only the
  // SNPs whose own reads mislead.
  for (unsigned seed : {21u, 22u, 23u}) {
    const Donor d = makeDonor(600, 60, 0.05, seed, 0.08);
    PhaseParams startOnly = params();
    startOnly.maxIterations = 0;
    const size_t startWrong = misoriented(phaseChromosome(runOf(d), startOnly), d);
    const ChromosomePhase phase = phaseChromosome(runOf(d), params());
    EXPECT_TRUE(phase.converged) << "seed " << seed;
    EXPECT_EQ(phase.blocks.size(), 1u) << "seed " << seed;
    EXPECT_LE(misoriented(phase, d), againstTheirReads(d) + 3) << "seed " << seed;
    EXPECT_LE(misoriented(phase, d), startWrong) << "seed " << seed;
  }
}

TEST(PhaseChromosome, EntriesInAnyOrderGiveTheSamePhase) {
  const Donor d = makeDonor(150, 20, 0.3, 5);
  ChromosomeRun run = runOf(d);
  const ChromosomePhase ordered = phaseChromosome(run, params());
  std::vector<size_t> order(run.totalEntries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  ChromosomeRun shuffled = run;
  for (size_t i = 0; i < order.size(); ++i) {
    shuffled.totalEntries[i] = run.totalEntries[order[i]];
    shuffled.altValues[i] = run.altValues[order[i]];
  }
  const ChromosomePhase other = phaseChromosome(shuffled, params());
  ASSERT_EQ(other.rows.size(), ordered.rows.size());
  for (size_t i = 0; i < ordered.rows.size(); ++i) {
    EXPECT_EQ(other.rows[i].hap1Alt, ordered.rows[i].hap1Alt);
    EXPECT_EQ(other.rows[i].block, ordered.rows[i].block);
  }
}

struct WrongSiteTally {
  double wrongUnphased = 0;  // share of the wrong rows
  double trueUnphased = 0;   // share of the true rows with reads
  size_t misorientedTrue = 0;
};

WrongSiteTally tallyWrongSites(const ChromosomePhase& phase, const Donor& d) {
  size_t wrong = 0, wrongUnphased = 0, covered = 0, trueUnphased = 0;
  size_t agree = 0, disagree = 0;
  for (size_t i = 0; i < phase.rows.size(); ++i) {
    const RowPhase& row = phase.rows[i];
    if (d.kind[i] != 0) {
      ++wrong;
      wrongUnphased += !row.phased;
      continue;
    }
    if (row.cells == 0) continue;
    ++covered;
    trueUnphased += !row.phased;
    if (row.phased) (row.hap1Alt == d.hap1Alt[i] ? agree : disagree) += 1;
  }
  return {static_cast<double>(wrongUnphased) / static_cast<double>(wrong),
          static_cast<double>(trueUnphased) / static_cast<double>(covered), std::min(agree, disagree)};
}

TEST(PhaseChromosome, RowsWhoseCellsShowNoHeterozygousSnpStayUnphased) {
  // About four cells a row and 8% of the rows homozygous or showing both
  // alleles: a row is phased only where its cells of both haplotypes show
  // their own allele. The orientation alone phases most wrong rows (one
  // cell, or cells of one haplotype, fit either orientation).
  for (unsigned seed : {31u, 32u}) {
    Donor d = makeDonor(1500, 60, 0.07, seed, 0.01);
    withWrongSites(d, 0.08, seed + 100);
    const ChromosomeRun run = runOf(d);
    const WrongSiteTally checked = tallyWrongSites(phaseChromosome(run, params()), d);
    EXPECT_GE(checked.wrongUnphased, 0.8) << "seed " << seed << " true " << checked.trueUnphased;
    // The price: rows whose cells are of one haplotype stay unphased too.
    EXPECT_LE(checked.trueUnphased, 0.6) << "seed " << seed;
    EXPECT_LE(checked.misorientedTrue, 2u) << "seed " << seed;
    PhaseParams orientationOnly = params();
    orientationOnly.minHetPosterior = 0;
    EXPECT_LT(tallyWrongSites(phaseChromosome(run, orientationOnly), d).wrongUnphased, 0.7) << "seed " << seed;
  }
}

TEST(PhaseChromosome, TooFewCellsLeaveTheChromosomeUnphased) {
  Donor d = makeDonor(50, 4, 0.5, 9);
  const ChromosomePhase phase = phaseChromosome(runOf(d), params());
  EXPECT_EQ(phase.unphasedReason, "4 cells have reads, fewer than --minCells 5");
  EXPECT_TRUE(phase.blocks.empty());
  for (const RowPhase& row : phase.rows) EXPECT_FALSE(row.phased);
  EXPECT_EQ(phase.cellsWithReads, 4);
}

TEST(PhaseChromosome, RefusesTwoEntriesOfACellAtOneRow) {
  const Donor d = makeDonor(20, 8, 0.5, 4);
  ChromosomeRun run = runOf(d);
  run.totalEntries.push_back(run.totalEntries.back());
  run.altValues.push_back(run.altValues.back());
  const Failure failure = testing::failureOf([&] { phaseChromosome(run, params()); });
  EXPECT_EQ(failure.status, 1);
  EXPECT_TRUE(testing::matchesWhole(failure.message, "chr1_totalCount.mtx: cell [0-9]+ has two entries at row [0-9]+"))
      << failure.message;
}

}  // namespace
}  // namespace hapsweep
