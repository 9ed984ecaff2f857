/*
 * Turns phased chromosomes into text: three tab-separated tables (blocks, a summary, the rows held
 * back by the site checks), the warnings and a progress line. The functions read the phases
 * without changing them and share no state. Each table writer checks that its file was opened,
 * writes a header and its lines, and closes the file. For the summary, tally collects rows into a
 * RowTally, which summaryLine formats under summaryHeader's columns. An unphasedReason takes
 * precedence in the status, the warnings and the progress line.
 */
#include "phase/phase_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/failure.hpp"
#include "hmm/site_check.hpp"
#include "output/output_file.hpp"

namespace hapsweep {
namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// What the summary says of a set of rows.
struct RowTally {
  // covered3 counts rows with entries from at least 3 cells and phased3 the phased ones among
  // them, so phased3 / covered3 cannot exceed 1.
  int64_t rows = 0, covered3 = 0, phased = 0, phased3 = 0;
  // Sum of the phased rows' error probabilities, 1 / (1 + e^llr): llr 2 adds about 0.12, llr 0
  // adds 0.5. The sum is thus the expected number of misoriented SNPs.
  double expectedWrong = 0;
  std::vector<double> llrs;  // of the phased rows
};

// Adds to what `t` already holds without resetting it, so one tally can span several chromosomes.
// An unphased row counts only towards rows and covered3.
void tally(const ChromosomePhase& phase, RowTally& t) {
  for (const RowPhase& row : phase.rows) {
    ++t.rows;
    const bool covered = row.cells >= 3;
    t.covered3 += covered;
    if (!row.phased) continue;
    ++t.phased;
    t.phased3 += covered;
    // The model's own chance that the orientation is the wrong one.
    t.expectedWrong += 1 / (1 + std::exp(row.llr));
    t.llrs.push_back(row.llr);
  }
}

double share(int64_t part, int64_t whole) { return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0; }

// Takes a copy because nth_element reorders it. With an even count the upper of the two middle
// values is used: 1, 2, 3, 4 gives index 2 and prints 3.0.
std::string median(std::vector<double> values) {
  if (values.empty()) return "-";
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return fixed(values[mid], 1);
}

// The fields must stay in the order of summaryHeader's column names; a column added here needs its
// name there.
std::string summaryLine(const std::string& name, const RowTally& t, size_t blocks, int64_t rounds,
                        const std::string& status) {
  return name + "\t" + std::to_string(t.rows) + "\t" + std::to_string(t.covered3) + "\t" + std::to_string(t.phased) +
         "\t" + fixed(share(t.phased, t.rows), 4) + "\t" + fixed(share(t.phased3, t.covered3), 4) + "\t" +
         std::to_string(blocks) + "\t" + median(t.llrs) + "\t" + fixed(t.expectedWrong, 2) + "\t" +
         std::to_string(rounds) + "\t" + status + "\n";
}

std::string statusOf(const ChromosomePhase& phase) {
  if (!phase.unphasedReason.empty()) return "unphased: " + phase.unphasedReason;
  return phase.converged ? "phased" : "phased; the rounds ran out before the orientations settled";
}

}  // namespace

std::string summaryHeader() {
  return "chrom\tsnp_rows\trows_3cells\tphased_snps\tphased_share\tphased_share_3cells\tblocks\tmedian_llr\t"
         "expected_misoriented\trounds\tstatus";
}

void writePhaseBlocks(OutputFile out, const std::vector<ChromosomePhase>& phases) {
  // errno must still be the one the failed open left, so nothing that could change it may run
  // between the open and this call; EIO stands in when it is 0.
  if (!out.file) fail(1, out.path + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  writeText(out, "chrom\tblock\tfirst_pos\tlast_pos\tsnps\tphased_snps\tcells\n");
  for (const ChromosomePhase& phase : phases) {
    for (const PhaseBlock& b : phase.blocks) {
      writeText(out, phase.chrom + "\t" + std::to_string(b.id) + "\t" + std::to_string(b.firstPos) + "\t" +
                         std::to_string(b.lastPos) + "\t" + std::to_string(b.snps) + "\t" +
                         std::to_string(b.phasedSnps) + "\t" + std::to_string(b.cells) + "\n");
    }
  }
  closeOutputFile(out);
}

void writePhaseSummary(OutputFile out, const std::vector<ChromosomePhase>& phases) {
  if (!out.file) fail(1, out.path + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  writeText(out, summaryHeader() + "\n");
  RowTally all;
  size_t blocks = 0;
  int64_t rounds = 0;
  for (const ChromosomePhase& phase : phases) {
    RowTally t;
    tally(phase, t);
    writeText(out, summaryLine(phase.chrom, t, phase.blocks.size(), phase.iterations, statusOf(phase)));
    // The rows are tallied again, not merged from the chromosome's figures, since the overall
    // median needs the single llrs. Blocks are summed, while rounds keeps the largest count of a
    // chromosome.
    tally(phase, all);
    blocks += phase.blocks.size();
    rounds = std::max(rounds, phase.iterations);
  }
  writeText(out, summaryLine("all", all, blocks, rounds, "-"));
  closeOutputFile(out);
}

void writePhaseSites(OutputFile out, const std::vector<ChromosomePhase>& phases) {
  if (!out.file) fail(1, out.path + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  writeText(out, "chrom\tpos\tref\talt\tcells\tflag\thet_posterior\n");
  for (const ChromosomePhase& phase : phases) {
    for (const RowPhase& row : phase.rows) {
      // A row left unphased merely for a low llr is not listed: it takes a site flag or
      // `uncertain`.
      if (row.siteFlag == 0 && !row.uncertain) continue;
      writeText(out, phase.chrom + "\t" + std::to_string(row.pos) + "\t" + std::string(1, row.ref) + "\t" +
                         std::string(1, row.alt) + "\t" + std::to_string(row.cells) + "\t" +
                         (row.uncertain ? std::string("uncertain") : siteFlagText(row.siteFlag)) + "\t" +
                         fixed(row.hetPosterior, 4) + "\n");
    }
  }
  closeOutputFile(out);
}

std::vector<std::string> phaseWarnings(const ChromosomePhase& phase) {
  std::vector<std::string> out;
  // The summary status and phaseProgressLine already give the reason.
  if (!phase.unphasedReason.empty()) return out;
  if (phase.medianCells < kFewCellsPerRow) {
    out.push_back(phase.chrom + ": the median SNP row has " + fixed(phase.medianCells, 0) +
                  " cells with reads, too few to orient the rows reliably (about " + fixed(kFewCellsPerRow, 0) +
                  " or more are needed): add cells, or count every read at a SNP (hapsweep --minDP 0 --minTotalDP 1)");
  }
  int64_t flagged = 0;
  // `uncertain` alone does not count here; phaseProgressLine gives the number of those rows.
  for (const RowPhase& row : phase.rows) flagged += row.siteFlag != 0;
  if (flagged > 0) {
    out.push_back(phase.chrom + ": " + std::to_string(flagged) + " of " + std::to_string(phase.rows.size()) +
                  " SNP rows do not follow the cells' haplotypes (homozygous, both alleles or swapped) and are "
                  "left unphased; they are listed in phase_sites.tsv");
  }
  return out;
}

std::string phaseProgressLine(const ChromosomePhase& phase) {
  if (!phase.unphasedReason.empty()) return phase.chrom + ": left unphased: " + phase.unphasedReason;
  int64_t phased = 0, uncertain = 0;
  for (const RowPhase& row : phase.rows) {
    phased += row.phased;
    uncertain += row.uncertain;
  }
  return phase.chrom + ": " + std::to_string(phased) + " of " + std::to_string(phase.rows.size()) +
         " SNP rows phased in " + std::to_string(phase.blocks.size()) + " blocks, " +
         std::to_string(phase.iterations) + " rounds" + (phase.converged ? "" : " (not settled)") + "; " +
         std::to_string(uncertain) + " left unphased as their cells do not tell a heterozygous SNP from a wrong site";
}

}  // namespace hapsweep
