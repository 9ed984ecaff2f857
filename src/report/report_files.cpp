/*
 * Turns the finished report data into text tables and puts them in place as one set. Each table is
 * built whole in memory by a function listed in kReportFiles, and the order of that list ties file
 * names, texts and staged outputs together by index. writeReport stages the names, builds the
 * texts side by side, writes them in order, adds the optional VCF and its index, and replaces the
 * older files as its last step. The builders take the shared data as const, which lets them run at
 * the same time.
 */
#include "report/report_files.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <unistd.h>

#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "common/replaced_outputs.hpp"
#include "common/table_text.hpp"
#include "report/sites_vcf.hpp"

namespace hapsweep {
namespace {

std::string real(double x) { return tableReal(x); }

// A tab and the number, onto the text.
void appendNumber(std::string& out, int64_t n) {
  // Room for the tab and the longest int64_t, which is a sign and 19 digits, so to_chars cannot
  // run out of space. No terminating zero is written; the end pointer gives the length.
  char digits[24];
  digits[0] = '\t';
  const auto end = std::to_chars(digits + 1, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The share part / whole, or NA when there is nothing to divide by: 3 of 4 is 0.75, 0 of 0 is NA.
std::string fraction(int64_t part, int64_t whole) {
  return whole > 0 ? real(static_cast<double>(part) / static_cast<double>(whole)) : "NA";
}

const char* callName(ChromCall call) {
  switch (call) {
    case ChromCall::haploid: return "haploid";
    case ChromCall::noData: return "no_data";
    case ChromCall::nullisomic: return "nullisomic";
    case ChromCall::disomic: return "disomic";
  }
  // Reached only by a value outside the enumerators; a new enumerator needs its own case above, or
  // it would print as haploid.
  return "haploid";
}

// Joins the names of the set bits with semicolons, in the order of kNames: filterLowScore with
// filterCellFlagged gives "low_score;cell_flagged". A new filter bit needs an entry in kNames, or
// a crossover carrying only that bit would get an empty field.
std::string filterText(unsigned filters) {
  if (filters == 0) return "PASS";
  static const std::pair<unsigned, const char*> kNames[] = {
      {filterLowPosterior, "low_posterior"}, {filterShortSegment, "short_segment"}, {filterLowScore, "low_score"},
      {filterCellFlagged, "cell_flagged"},   {filterChromFlagged, "chrom_flagged"},
      {filterVcfUnphased, "vcf_unphased"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(filters & bit)) continue;
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

// Several flags can hold at once and are joined by semicolons, as in "low_coverage;contaminated".
// The list below must name the same flags that flagged() tests, or a flagged cell could print an
// empty field.
std::string cellFlag(const CellQc& q) {
  if (!q.flagged()) return "ok";
  std::string out;
  for (const auto& [set, name] :
       {std::pair{q.lowCoverage, "low_coverage"}, {q.doublet, "doublet"}, {q.contaminated, "contaminated"}}) {
    if (!set) continue;
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

// Fields appended to a table's line: the first without a tab, the others
// after one.
void field(std::string& out, std::string_view text) { out.append("\t").append(text); }
void field(std::string& out, int64_t n) { appendNumber(out, n); }
// Has a name of its own because a double given to field would convert to int64_t and lose its
// fraction.
void realField(std::string& out, double x) { field(out, real(x)); }

// A line's barcode and 1-based cell number.
void cellLead(std::string& out, const ReportData& d, size_t cell) {
  out.append(barcodeText(d.barcodes, static_cast<int64_t>(cell)));
  field(out, static_cast<int64_t>(cell + 1));
}

// Writes one line per crossover, by chromosome, then cell, then the order in the cell's list.
// Crossovers that fail a filter are written too, with the reasons in the last column; a cell
// without crossovers has no line. The order of the appended fields must follow the header.
std::string crossoversText(const ReportData& d) {
  std::string out =
      "barcode\tcell\tchrom\tleft_pos\tright_pos\tfrom_state\tto_state\tleft_snps\tright_snps\tleft_score\t"
      "right_score\tposterior\tci_low\tci_high\tfilter\n";
  for (const ChromosomeResult& r : d.results) {
    for (size_t cell = 0; cell < r.cells.size(); ++cell) {
      for (const Crossover& x : r.cells[cell].crossovers) {
        cellLead(out, d, cell);
        field(out, r.chrom);
        // The casts give all elements one type, which the braced list needs in order to be looped
        // over.
        for (const int64_t n : {x.leftPos, x.rightPos, static_cast<int64_t>(x.fromState), static_cast<int64_t>(x.toState),
                                x.leftSnps, x.rightSnps}) {
          field(out, n);
        }
        for (const double v : {x.leftScore, x.rightScore, x.posterior}) realField(out, v);
        field(out, x.interval.low);
        field(out, x.interval.high);
        field(out, filterText(x.filters));
        out += '\n';
      }
    }
  }
  return out;
}

// Every cell gets a line, flagged or not. The crossovers_pass column is meaningful only after
// applyFilters has counted it, and twoPathGain appears under the heading doublet_llr.
std::string cellsText(const ReportData& d) {
  std::string out =
      "barcode\tcell\treads\tsnps\tchroms_with_data\tcrossovers\tcrossovers_pass\tmixed_fraction\tflag\t"
      "discordance\tcontamination\tdoublet_llr\n";
  for (size_t cell = 0; cell < d.cells.size(); ++cell) {
    const CellQc& q = d.cells[cell];
    cellLead(out, d, cell);
    for (const int64_t n : {q.reads, q.snps, q.chromsWithData, q.crossovers, q.crossoversPass}) field(out, n);
    realField(out, q.mixedFraction);
    // The flag stands between mixed_fraction and discordance in the header, so the real-valued
    // columns are written in two parts around it.
    field(out, cellFlag(q));
    for (const double v : {q.discordance, q.contamination, q.twoPathGain}) realField(out, v);
    out += '\n';
  }
  return out;
}

// Loops over cells outside and chromosomes inside, the reverse of the [chrom][cell] storage, so
// that one cell's lines stand together. Each pair gets a line even without data, which requires
// every chromosome's results and calls to have an entry for each cell in d.cells.
std::string cellChromsText(const ReportData& d) {
  std::string out =
      "barcode\tcell\tchrom\treads\tsnps\talt_fraction\tmixed_fraction\tdepth_ratio\tcrossovers\tcall\n";
  for (size_t cell = 0; cell < d.cells.size(); ++cell) {
    for (size_t k = 0; k < d.results.size(); ++k) {
      const CellChromResult& r = d.results[k].cells[cell];
      const CellChromStats& s = r.stats;
      cellLead(out, d, cell);
      field(out, d.results[k].chrom);
      field(out, s.reads);
      field(out, s.snps);
      field(out, fraction(s.altReads, s.reads));
      field(out, fraction(s.mixedEntries, s.multiReadEntries));
      realField(out, d.calls[k][cell].depthRatio);
      field(out, static_cast<int64_t>(r.crossovers.size()));
      field(out, callName(d.calls[k][cell].call));
      out += '\n';
    }
  }
  return out;
}

// The lines of one chromosome's SNP rows.
std::string siteLines(const ChromosomeSites& c) {
  std::string out;
  // 64 characters a row is only an estimate to save reallocations; longer lines still fit because
  // the string grows.
  out.reserve(c.snps.size() * 64);
  for (size_t r = 0; r < c.snps.size(); ++r) {
    const SiteTally& t = c.tallies[r];
    // Votes that follow a heterozygous SNP: REF in state 1, ALT in state 2.
    const SiteVotes& v = t.votes;
    // With 10 votes in state 1, 1 of them ALT, and 8 votes in state 2, 7 of them ALT, agree is (10
    // - 1) + 7 = 16, and the concordance is 16 of 18, about 0.89. A row without votes prints NA.
    const int64_t agree = (v.votes[0] - v.altVotes[0]) + v.altVotes[1];
    // One piece after another onto the table: a line per SNP row.
    out += c.chrom;
    appendNumber(out, c.snps[r].pos);
    out += '\t';
    out += c.snps[r].ref;
    out += '\t';
    out += c.snps[r].alt;
    for (const int64_t n : {t.cells, t.stateReads[0], t.stateAlt[0], t.stateReads[1], t.stateAlt[1]}) appendNumber(out, n);
    out += '\t';
    out += fraction(agree, v.votes[0] + v.votes[1]);
    out += '\t';
    out += siteFlagText(c.flags[r]);
    out += '\n';
  }
  return out;
}

// The longest table of the report (a line per SNP row), its chromosomes'
// lines made side by side.
std::string sitesText(const ReportData& d, const ReportSettings& s) {
  // Each task fills only its own element, so no lock is needed, and joining by index keeps the
  // chromosome order whatever the number of threads.
  std::vector<std::string> pieces(d.sites.size());
  parallelFor(pieces.size(), static_cast<size_t>(std::max<int64_t>(s.threads, 1)),
              [&](size_t k) { pieces[k] = siteLines(d.sites[k]); });
  std::string out =
      "chrom\tpos\tref\talt\tcells\treads_state1\talt_state1\treads_state2\talt_state2\tconcordance\tflag\n";
  // Adding up the lengths first lets the joined table be allocated once instead of growing piece
  // by piece.
  size_t size = out.size();
  for (const std::string& piece : pieces) size += piece.size();
  out.reserve(size);
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// A cell with two flags is counted under both, so the flagged counts can add up to more than the
// cells that are not ok. The flagged cells' number is therefore not derived from them; ok cells
// are counted on their own.
std::string summaryText(const ReportData& d, const ReportSettings& s) {
  int64_t lowCoverage = 0, doublets = 0, contaminated = 0, ok = 0, passInOk = 0, all = 0, pass = 0;
  for (const CellQc& q : d.cells) {
    lowCoverage += q.lowCoverage;
    doublets += q.doublet;
    contaminated += q.contaminated;
    all += q.crossovers;
    pass += q.crossoversPass;
    if (!q.flagged()) {
      ++ok;
      passInOk += q.crossoversPass;
    }
  }
  // Looking up a call that never occurred inserts a zero, so the summary prints 0 for it.
  std::map<ChromCall, int64_t> callCounts;
  for (const auto& byCell : d.calls) {
    for (const CellChromCall& c : byCell) ++callCounts[c.call];
  }
  const FittedModel& f = d.fitted;
  std::string out = "hapsweep-report of " + s.outPrefix + "\n\n";
  out += "chromosomes\t" + std::to_string(d.results.size()) + "\n";
  out += "cells\t" + std::to_string(d.cells.size()) + "\n";
  out += "cells ok\t" + std::to_string(ok) + "\n";
  out += "cells flagged low_coverage\t" + std::to_string(lowCoverage) + "\n";
  out += "cells flagged doublet\t" + std::to_string(doublets) + "\n";
  out += "cells flagged contaminated\t" + std::to_string(contaminated) + "\n";
  out += "cell-chromosomes haploid\t" + std::to_string(callCounts[ChromCall::haploid]) + "\n";
  out += "cell-chromosomes no_data\t" + std::to_string(callCounts[ChromCall::noData]) + "\n";
  out += "cell-chromosomes nullisomic\t" + std::to_string(callCounts[ChromCall::nullisomic]) + "\n";
  out += "cell-chromosomes disomic\t" + std::to_string(callCounts[ChromCall::disomic]) + "\n";
  out += "crossovers called\t" + std::to_string(all) + "\n";
  out += "crossovers PASS\t" + std::to_string(pass) + "\n";
  out += "PASS posterior level\t" + real(d.passPosterior) + "\n";
  // Only the crossovers of unflagged cells are divided by the number of those cells; with no ok
  // cell the line says NA.
  out += "PASS crossovers per ok cell\t" + fraction(passInOk, ok) + "\n";
  out += "genome-wide cM/Mb\t" + real(f.cmPmb) + "\n\n";
  out += "model of the run\tthetaREF " + real(s.model.thetaREF) + "\tthetaALT " + real(s.model.thetaALT) +
         "\tcmPmb " + real(s.model.cmPmb) + "\n";
  out += "model fitted to the data\tthetaREF " + real(f.thetaREF) + "\tthetaALT " + real(f.thetaALT) + "\tcmPmb " +
         real(f.cmPmb) + "\n";
  out += "fitted from\t" + std::to_string(f.cellChroms) + " cell-chromosomes of ok cells, " +
         std::to_string(f.crossovers) + " PASS crossovers over " + real(f.spanMb) + " Mb\n";
  out += "suggested hapsweep options\t--thetaREF " + real(f.thetaREF) + " --thetaALT " + real(f.thetaALT) +
         " --cmPmb " + real(f.cmPmb) + "\n";
  int64_t rows = 0, flagged = 0;
  for (const ChromosomeSites& c : d.sites) {
    rows += static_cast<int64_t>(c.flags.size());
    // A flag of 0 marks a row the site checks left alone, so the flagged rows are all rows minus
    // the zeros: 1000 rows with 990 zeros give 10.
    flagged += static_cast<int64_t>(c.flags.size()) - std::count(c.flags.begin(), c.flags.end(), 0);
  }
  out += "SNP rows flagged by the site checks\t" + std::to_string(flagged) + " of " + std::to_string(rows) + "\n";
  out += "\nwarnings\t" + std::to_string(d.warnings.size()) + "\n";
  for (const std::string& w : d.warnings) out += "warning\t" + w + "\n";
  return out;
}

using TextOf = std::string (*)(const ReportData&, const ReportSettings&);

// These wrappers give each table the one signature TextOf, so that kReportFiles can hold them all;
// most have no use for the settings.
std::string crossoversFile(const ReportData& d, const ReportSettings&) { return crossoversText(d); }
std::string cellsFile(const ReportData& d, const ReportSettings&) { return cellsText(d); }
std::string cellChromsFile(const ReportData& d, const ReportSettings&) { return cellChromsText(d); }
std::string mapFile(const ReportData& d, const ReportSettings&) { return mapTable(d.genetics); }
std::string sitesFile(const ReportData& d, const ReportSettings& s) { return sitesText(d, s); }
std::string lengthsFile(const ReportData& d, const ReportSettings&) { return lengthsTable(d.genetics); }
std::string hotspotsFile(const ReportData& d, const ReportSettings&) { return hotspotsTable(d.genetics); }
std::string interferenceFile(const ReportData& d, const ReportSettings&) { return interferenceTable(d.genetics); }
std::string coincidenceFile(const ReportData& d, const ReportSettings&) { return coincidenceTable(d.genetics); }
std::string fineRateFile(const ReportData& d, const ReportSettings&) { return fineRateTable(d.genetics); }

// The report's files, in writing order: a file of the report is one line
// here. All of them are replaced together, or none.
constexpr std::pair<const char*, TextOf> kReportFiles[] = {
    {"report_crossovers.tsv", crossoversFile},
    {"report_cells.tsv", cellsFile},
    {"report_cell_chroms.tsv", cellChromsFile},
    {"report_map.tsv", mapFile},
    {"report_summary.txt", summaryText},
    {"report_sites.tsv", sitesFile},
    {"report_lengths.tsv", lengthsFile},
    {"report_hotspots.tsv", hotspotsFile},
    {"report_interference.tsv", interferenceFile},
    {"report_coc.tsv", coincidenceFile},
    {"report_finemap.tsv", fineRateFile},
};

// Writes the whole text to fd and closes it, on failure too, so the caller must not use the
// descriptor afterwards. Messages name the final path, not the temporary one. An empty text skips
// the loop and is only closed.
void writeWhole(const ReplacedOutputs& set, size_t index, int fd, const std::string& text) {
  const std::string& path = set.files[index].finalPath;
  for (size_t done = 0; done < text.size();) {
    // Cleared because a write that returns 0 need not set errno; a stale value would otherwise be
    // reported. With errno still 0 the message falls back to EIO.
    errno = 0;
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // A signal arrived before anything was written, so the same bytes are tried again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // Kept before close, which may change errno.
      const int err = errno != 0 ? errno : EIO;
      ::close(fd);
      fail(1, "hapsweep-report: cannot write " + path + ": " + std::strerror(err));
    }
    // write may take only part of the bytes; the next round goes on from there.
    done += static_cast<size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) fail(1, "hapsweep-report: cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace

// Plain concatenation, with no separator added: the prefix "out/a." gives
// "out/a.report_cells.tsv". The optional VCF is not in the list.
std::vector<std::string> reportFileNames(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& [name, text] : kReportFiles) names.push_back(prefix + name);
  return names;
}

void writeReport(const ReportData& data, const ReportSettings& settings) {
  // Any failure thrown below leaves before replaceOutputs is reached, so the older files keep
  // their names and contents.
  ReplacedOutputs set("hapsweep-report");
  for (const std::string& name : reportFileNames(settings.outPrefix)) stageOutput(set, name);
  // The texts are made side by side, then written in order.
  std::vector<std::string> texts(std::size(kReportFiles));
  // sitesText spreads its chromosomes over threads again within its own task.
  parallelFor(texts.size(), static_cast<size_t>(std::max<int64_t>(settings.threads, 1)),
              [&](size_t i) { texts[i] = kReportFiles[i].second(data, settings); });
  // Index i means the same file in texts, kReportFiles and set, which holds because the tables
  // were staged first and in list order.
  for (size_t i = 0; i < texts.size(); ++i) writeWhole(set, i, takeDescriptor(set, i), texts[i]);
  if (!settings.sitesVcf.empty()) {
    // Staged after the tables so that their indices stay as they are. The VCF and its index join
    // the same set and are replaced along with the tables; each is passed as the name to write to
    // and the name it will finally have.
    const size_t vcf = stageOutput(set, settings.sitesVcf);
    const size_t index = stageOutput(set, settings.sitesVcf + ".tbi");
    writeSitesVcf(data.sites, {writableName(set, vcf), settings.sitesVcf},
                  {writableName(set, index), settings.sitesVcf + ".tbi"});
  }
  replaceOutputs(set);
}

}  // namespace hapsweep
