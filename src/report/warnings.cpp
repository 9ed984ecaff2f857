/*
 * Turns the report's figures into advice for the user, one message for each finding that crosses
 * its threshold. reportWarnings passes a shared list through the checks, and each check either
 * appends a single line or returns without a trace, so the order of the calls is the order of the
 * printed lines. The checks only read the report data. markUnphasedVcf has to run on the
 * chromosome results before reportWarnings, because the check for an unphased VCF counts the marks
 * it sets.
 */
#include "report/warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace hapsweep {
namespace {

// Three significant digits: 0.03456 gives 0.0346, and 1234 gives 1.23e+03, so counts go through
// std::to_string instead.
std::string figure(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", x);
  return buf;
}

// 1 of 8 gives 12.5%; an empty whole gives 0% rather than a division by zero.
std::string percent(int64_t part, int64_t whole) {
  return whole > 0 ? figure(100.0 * static_cast<double>(part) / static_cast<double>(whole)) + "%" : "0%";
}

// Shares of flagged rows above this are worth a word.
constexpr double kFlaggedRowsShare = 0.02;
// An ALT share of the reads further than this from 0.5 is mapping bias.
constexpr double kAltShareMargin = 0.035;
// Votes that disagree with their neighbours' state more often than this
// are more than read errors (about 0.01 at the usual base qualities).
constexpr double kHighMismatch = 0.05;
// A median cell with fewer entries over all chromosomes places few crossovers.
constexpr int64_t kFewEntries = 50;

// Relies on results and sites being parallel by chromosome. The median is taken over all
// chromosomes with a finite share, not just the marked ones, so it can lie below the threshold
// when only a few are marked.
void unphasedWarning(const ReportData& d, std::vector<std::string>& out) {
  int64_t unphased = 0;
  std::vector<double> shares;
  for (size_t k = 0; k < d.results.size(); ++k) {
    unphased += d.results[k].vcfUnphased;
    // NaN stands for a chromosome without enough neighbour pairs in any cell; it has to stay out
    // because NaN breaks the ordering that std::sort needs.
    if (std::isfinite(d.sites[k].runDiscordance)) shares.push_back(d.sites[k].runDiscordance);
  }
  if (unphased == 0) return;
  std::sort(shares.begin(), shares.end());
  out.push_back("on " + std::to_string(unphased) + " of " + std::to_string(d.results.size()) +
                " chromosomes the cells' neighbouring SNPs show different alleles at a median share of " +
                figure(shares[shares.size() / 2]) + " (a clean run stays below " + figure(kUnphasedDiscordance) +
                "): the VCF does not follow the donor's haplotypes and its crossovers are filtered vcf_unphased; "
                "phase it with hapsweep-phase first");
}

void flaggedSitesWarning(const ReportData& d, std::vector<std::string>& out) {
  int64_t rows = 0, flagged = 0;
  std::array<int64_t, 4> kinds{0, 0, 0, 0};
  for (const ChromosomeSites& c : d.sites) {
    for (size_t r = 0; r < c.flags.size(); ++r) {
      // Rows without any cell entry say nothing about the haplotypes and would dilute the share.
      if (c.tallies[r].cells == 0) continue;
      ++rows;
      flagged += c.flags[r] != 0;
      // Bits 0 to 3 are counted apart, so a row with two flags adds to two kinds and the kinds can
      // sum to more than the flagged rows.
      for (int b = 0; b < 4; ++b) kinds[b] += (c.flags[r] >> b) & 1;
    }
  }
  // The comparison is strict: 20 flagged of 1000 rows stay silent, 21 are reported as 2.1%.
  if (rows == 0 || static_cast<double>(flagged) <= kFlaggedRowsShare * static_cast<double>(rows)) return;
  out.push_back(percent(flagged, rows) + " of the SNP rows (" + std::to_string(flagged) + " of " +
                std::to_string(rows) + ": monomorphic " + std::to_string(kinds[0]) + ", both_alleles " +
                std::to_string(kinds[1]) + ", discordant " + std::to_string(kinds[2]) + ", depth " +
                std::to_string(kinds[3]) +
                ") do not follow the cells' haplotypes and were left out of the decoding (report_sites.tsv); "
                "write the passing sites with --sites-vcf FILE and run hapsweep again on them");
}

void altShareWarning(const ReportData& d, std::vector<std::string>& out) {
  int64_t reads = 0, alt = 0;
  for (const ChromosomeSites& c : d.sites) {
    for (size_t r = 0; r < c.flags.size(); ++r) {
      // Flagged rows are skipped so that the share reflects the sites the decoding keeps. Both
      // states are summed, since REF and ALT should balance only over the two haplotypes together.
      if (c.flags[r] != 0) continue;
      reads += c.tallies[r].stateReads[0] + c.tallies[r].stateReads[1];
      alt += c.tallies[r].stateAlt[0] + c.tallies[r].stateAlt[1];
    }
  }
  // Below 1000 reads chance alone moves the share noticeably; this also keeps the division away
  // from zero.
  if (reads < 1000) return;
  const double share = static_cast<double>(alt) / static_cast<double>(reads);
  // Bias in either direction counts: 5400 ALT reads of 10000 give 0.54, which is 0.04 off and
  // warns, while 0.53 does not.
  if (std::fabs(share - 0.5) <= kAltShareMargin) return;
  out.push_back("the ALT allele has " + figure(share) +
                " of the reads at the passing sites (0.5 expected at heterozygous SNPs): reads of one allele map "
                "less often; the decoding uses the fitted thetaREF " + figure(d.fitted.thetaREF) + " and thetaALT " +
                figure(d.fitted.thetaALT) + ", and an allele-aware aligner or a filter of biased sites would mend it");
}

void noiseWarning(const ReportData& d, const CleanDecoding& fit, std::vector<std::string>& out) {
  if (fit.mismatch <= kHighMismatch) return;
  int64_t contaminated = 0;
  for (const CellQc& q : d.cells) contaminated += q.contaminated;
  out.push_back("the cells' reads show the other haplotype's allele at " + figure(fit.mismatch) +
                " of their SNPs (read errors alone give about 0.01): ambient molecules or mismapped reads; each "
                "cell is decoded with its own error rate, " + std::to_string(contaminated) +
                " cells are flagged contaminated (report_cells.tsv, contamination)");
}

void coverageWarning(const ReportData& d, std::vector<std::string>& out) {
  std::vector<int64_t> entries;
  for (const CellQc& q : d.cells) {
    // Cells without entries are left out, so that barcodes with no data do not drag the median to
    // zero; a run where no cell has data is left to noDataWarning.
    if (q.snps > 0) entries.push_back(q.snps);
  }
  if (entries.empty()) return;
  std::sort(entries.begin(), entries.end());
  // With an even count this is the upper of the two middle values: 10, 40, 60, 80 gives 60, which
  // is enough to stay silent.
  const int64_t median = entries[entries.size() / 2];
  if (median >= kFewEntries) return;
  int64_t rows = 0;
  for (const ChromosomeResult& r : d.results) rows += r.rows;
  out.push_back("the median cell has " + std::to_string(median) + " SNP entries over " + std::to_string(rows) +
                " SNP rows, too few to place its crossovers: run hapsweep with --minDP 0 (every read at a SNP), "
                "--minTotalDP 1 and a larger --maxTotalDP (every row), or a denser VCF");
}

// Why a run holds no SNP row, from what its manifest counted: no VCF
// record on its chromosomes, records without a read of the listed cells,
// or all of them outside the depth window.
std::string noRowsReason(const ReportSettings& s, const std::string& chroms) {
  const std::string chromFix = "run hapsweep with --chrom naming chromosomes of both the BAM and the VCF "
                               "(its default list is 1-19, X and Y)";
  // Without the manifest's counts the causes cannot be told apart, so the message names all of
  // them.
  if (!s.runRows) {
    return "the run holds no SNP row on its " + chroms + ": check hapsweep's --chrom against the BAM's and the "
           "VCF's chromosome names (its default list is 1-19, X and Y), the barcode list against the BAM's CB "
           "tags, and its --minTotalDP";
  }
  const RunRowCounts& r = *s.runRows;
  if (r.snpRecords == 0) return "the VCF has no SNP record on the run's " + chroms + ": " + chromFix;
  // The caller has found no rows at all, so a record the depth window did not drop must have had
  // no read. With 100 records, 30 dropped as too shallow and 20 as too deep, 50 are left that no
  // listed cell covers.
  if (r.droppedMinTotalDP + r.droppedMaxTotalDP < r.snpRecords) {
    return "no read of the listed cells lies over any of the " + std::to_string(r.snpRecords) +
           " SNP records of the run's " + chroms +
           ": the barcode list does not name the BAM's CB tags (hapsweep warns with a sample of them), or its "
           "--minMAPQ and --baseq drop every read";
  }
  return "hapsweep's depth window dropped all " + std::to_string(r.snpRecords) + " SNP records of the run's " +
         chroms + " (" + std::to_string(r.droppedMinTotalDP) + " below --minTotalDP " + std::to_string(r.minTotalDP) +
         ", " + std::to_string(r.droppedMaxTotalDP) + " above --maxTotalDP " + std::to_string(r.maxTotalDP) +
         "): run hapsweep with --minTotalDP 1 and a larger --maxTotalDP; if the cells have no reads at all, "
         "the barcode list does not name the BAM's CB tags (hapsweep warns with a sample of them)";
}

// A run with nothing to decode still writes its tables, all empty: that is
// never what was meant, so it is said with what would mend it.
void noDataWarning(const ReportData& d, const ReportSettings& s, std::vector<std::string>& out) {
  int64_t rows = 0, cellsWithData = 0, ok = 0;
  for (const ChromosomeResult& r : d.results) rows += r.rows;
  for (const CellQc& q : d.cells) {
    cellsWithData += q.snps > 0;
    ok += !q.flagged();
  }
  const std::string chroms = std::to_string(d.results.size()) + " chromosome" + (d.results.size() == 1 ? "" : "s");
  const std::string cells = std::to_string(d.cells.size()) + " cell" + (d.cells.size() == 1 ? "" : "s");
  // The cases go from the most basic cause to the least, and only the first that holds is
  // reported: without rows no cell can have data, and without data the cells' flags explain
  // nothing.
  if (rows == 0) {
    out.push_back(noRowsReason(s, chroms));
  } else if (cellsWithData == 0) {
    out.push_back("none of the " + cells + " has a read at any of the run's " + std::to_string(rows) +
                  " SNP rows: the barcode list does not name the BAM's CB tags (hapsweep warns with a sample of "
                  "them), or the run's --minDP drops every entry");
  } else if (ok == 0) {
    out.push_back("none of the " + cells + " passed the cell checks, so no crossover is PASS: see their flags in "
                  "report_cells.tsv and the other warnings");
  }
}

void modelWarning(const ReportData& d, const ReportSettings& s, std::vector<std::string>& out) {
  const FittedModel& f = d.fitted;
  // A fit that is not finite, or that rests on fewer than 20 crossovers, is too weak to recommend
  // as new settings.
  if (!std::isfinite(f.thetaREF) || !std::isfinite(f.thetaALT) || !std::isfinite(f.cmPmb) || f.crossovers < 20) return;
  const bool thetasOff = std::fabs(s.model.thetaREF - f.thetaREF) > 0.05 || std::fabs(s.model.thetaALT - f.thetaALT) > 0.05;
  // The rate is judged by ratio: a run at 0.5 is left alone for fitted values from 0.25 to 1. A
  // run rate of zero has no ratio and is not compared.
  const bool rateOff = s.model.cmPmb > 0 && (f.cmPmb > 2 * s.model.cmPmb || f.cmPmb < s.model.cmPmb / 2);
  if (!thetasOff && !rateOff) return;
  out.push_back("the run's model (thetaREF " + figure(s.model.thetaREF) + ", thetaALT " + figure(s.model.thetaALT) +
                ", cmPmb " + figure(s.model.cmPmb) + ") is far from the one fitted to the passing sites and ok cells; "
                "run hapsweep with --thetaREF " + figure(f.thetaREF) + " --thetaALT " + figure(f.thetaALT) +
                " --cmPmb " + figure(f.cmPmb));
}

}  // namespace

void markUnphasedVcf(std::vector<ChromosomeResult>& results, const std::vector<ChromosomeSites>& sites) {
  for (size_t k = 0; k < results.size(); ++k) {
    // A NaN share compares false, so a chromosome without enough data is left unmarked.
    results[k].vcfUnphased = sites[k].runDiscordance > kUnphasedDiscordance;
  }
}

std::vector<std::string> reportWarnings(const ReportData& data, const CleanDecoding& fit, const ReportSettings& s) {
  std::vector<std::string> out;
  noDataWarning(data, s, out);
  unphasedWarning(data, out);
  flaggedSitesWarning(data, out);
  altShareWarning(data, out);
  noiseWarning(data, fit, out);
  coverageWarning(data, out);
  modelWarning(data, s, out);
  return out;
}

void printWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) std::fprintf(stderr, "hapsweep-report: warning: %s\n", w.c_str());
}

}  // namespace hapsweep
