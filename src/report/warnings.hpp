#pragma once

#include <string>
#include <vector>

#include "report/report_files.hpp"
#include "report/site_qc.hpp"

namespace hapsweep {

// A chromosome's median share of discordant neighbour pairs, over the cells
// with at least this many pairs, above which its VCF does not follow the
// donor's haplotypes: read errors and crossovers give a clean run well
// below it, a VCF of an outbred donor given without phase about 0.5.
constexpr double kUnphasedDiscordance = 0.25;

// Marks the chromosomes whose cells, before any site was left out, show
// neighbouring alleles that disagree at a median share above
// kUnphasedDiscordance; their crossovers are filtered vcf_unphased.
void markUnphasedVcf(std::vector<ChromosomeResult>& results, const std::vector<ChromosomeSites>& sites);

// The warnings of the data: each one line with the figure that triggered it
// and the fix.
std::vector<std::string> reportWarnings(const ReportData& data, const CleanDecoding& fit, const ReportSettings& s);

// Each warning on standard error, after the program's name.
void printWarnings(const std::vector<std::string>& warnings);

}  // namespace hapsweep
