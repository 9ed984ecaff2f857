#include "driver/chromosome_check.hpp"

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "cli/chromosome_list.hpp"

namespace hapsweep {
namespace {

constexpr std::string_view kPrefix = "chr";

// The name with a "chr" prefix taken off, or put on when it has none.
std::string otherSpelling(const std::string& name) {
  if (name.starts_with(kPrefix) && name.size() > kPrefix.size()) return name.substr(kPrefix.size());
  return std::string(kPrefix) + name;
}

std::string fixFor(const std::string& name, const std::string& inHeader, bool chromGiven, bool chrNameGiven) {
  if (chromGiven) return "give --chrom with the header's names";
  const bool headerHasPrefix = inHeader.size() > name.size();
  if (headerHasPrefix && !chrNameGiven) return "add --chrName chr";
  if (!headerHasPrefix && chrNameGiven) return "run without --chrName";
  return "give --chrom with the header's names";
}

}  // namespace

std::vector<std::string> missingChromosomeWarnings(const std::vector<std::string>& list,
                                                   const std::vector<std::string>& contigs, bool chromGiven,
                                                   bool chrNameGiven) {
  const std::unordered_set<std::string> inHeader(contigs.begin(), contigs.end());
  std::unordered_set<std::string> warned;
  std::vector<std::string> lines;
  bool anyPresent = false;
  for (const std::string& name : list) {
    if (inHeader.contains(name)) {
      anyPresent = true;
      continue;
    }
    if (!warned.insert(name).second) continue;
    std::string line = "hapsweep: warning: chromosome " + quotedChromosome(name) + " is not in the BAM header";
    const std::string other = otherSpelling(name);
    if (inHeader.contains(other)) {
      line += "; the header has " + quotedChromosome(other) + ": " + fixFor(name, other, chromGiven, chrNameGiven);
    }
    lines.push_back(std::move(line));
  }
  if (!anyPresent && !list.empty()) {
    lines.push_back("hapsweep: warning: no chromosome of the list is in the BAM header: this run writes only empty files");
  }
  return lines;
}

std::vector<std::string> headerContigs(const AlignmentFile& alignments) {
  std::vector<std::string> names;
  const int count = sam_hdr_nref(alignments.hdr.get());
  for (int tid = 0; tid < count; ++tid) names.emplace_back(sam_hdr_tid2name(alignments.hdr.get(), tid));
  return names;
}

void warnMissingChromosomes(const ParseOutcome& parsed, const AlignmentFile& alignments) {
  for (const std::string& line :
       missingChromosomeWarnings(parsed.chromosomes, headerContigs(alignments), parsed.chromGiven, parsed.chrNameGiven)) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace hapsweep
