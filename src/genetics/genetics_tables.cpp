/*
 * Turns a finished GeneticsResult into tab-separated text, one function per table. Each function
 * starts from its header line and appends one line per stored row through the helper fields, in
 * the order the rows are held, so an empty vector gives the header alone. Headers and values are
 * matched only by position: a column added or moved in one must be changed in the other. The
 * result is only read, so the tables can be made in any order.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "common/table_text.hpp"
#include "genetics/genetics.hpp"

namespace hapsweep {
namespace {

std::string real(double x) { return tableReal(x); }

std::string fields(std::initializer_list<std::string> values) {
  std::string line;
  // The tab depends on text already being in the line, so the first value must not be empty or the
  // columns after it would shift left.
  for (const std::string& v : values) line += (line.empty() ? "" : "\t") + v;
  return line + "\n";
}

}  // namespace

std::string mapTable(const GeneticsResult& g) {
  std::string out = "chrom\tbin_start\tbin_end\tcrossovers\tcells\tcM\tcM_per_Mb\tcM_low\tcM_high\tcells_detect\n";
  for (const MapEstimate& b : g.map) {
    // Both ends belong to the bin, hence the + 1: 500001 to 1000000 is 0.5 Mb, and 0.6 cM there
    // gives 1.2 cM/Mb.
    const double mb = static_cast<double>(b.end - b.start + 1) / 1e6;
    out += fields({g.chroms[b.chrom], std::to_string(b.start), std::to_string(b.end), real(b.crossovers),
                   std::to_string(b.cells), real(b.cM), real(b.cM / mb), real(b.cMLow), real(b.cMHigh),
                   real(b.cellsDetect)});
  }
  return out;
}

std::string lengthsTable(const GeneticsResult& g) {
  std::string out = "chrom\tlength_bp\tcM\tcM_low\tcM_high\n";
  for (const LengthEstimate& l : g.lengths) {
    // The name comes from the row itself, not from g.chroms, because a row for "all" has no index.
    out += fields({l.chrom, std::to_string(l.lengthBp), real(l.cM), real(l.cMLow), real(l.cMHigh)});
  }
  return out;
}

std::string hotspotsTable(const GeneticsResult& g) {
  std::string out = "chrom\tstart\tend\tpeak\tcM\tcM_low\tcM_high\tcrossovers\n";
  for (const HotspotEstimate& h : g.hotspots) {
    out += fields({g.chroms[h.chrom], std::to_string(h.call.start), std::to_string(h.call.end),
                   std::to_string(h.call.peak), real(h.cM), real(h.cMLow), real(h.cMHigh), real(h.call.crossovers)});
  }
  return out;
}

std::string interferenceTable(const GeneticsResult& g) {
  std::string out = "chrom\tpairs\tnu\tnu_low\tnu_high\n";
  for (const InterferenceEstimate& i : g.interference) {
    out += fields({i.chrom, std::to_string(i.pairs), real(i.nu), real(i.nuLow), real(i.nuHigh)});
  }
  return out;
}

std::string coincidenceTable(const GeneticsResult& g) {
  std::string out = "chrom\tdist_start\tdist_end\tpairs\tcoc\tcoc_low\tcoc_high\tmodel_coc\n";
  for (const CoincidenceEstimate& c : g.coincidence) {
    out += fields({c.chrom, std::to_string(c.distStart), std::to_string(c.distEnd), real(c.pairs), real(c.coc),
                   real(c.cocLow), real(c.cocHigh), real(c.modelCoc)});
  }
  return out;
}

std::string fineRateTable(const GeneticsResult& g) {
  std::string out = "chrom\tstart\tend\tcM_per_Mb\n";
  for (const FineRateRow& r : g.fineRate) {
    // The rate is already per Mb, so unlike in mapTable it is not divided by the width.
    out += fields({g.chroms[r.chrom], std::to_string(r.start), std::to_string(r.end), real(r.cMPerMb)});
  }
  return out;
}

}  // namespace hapsweep
