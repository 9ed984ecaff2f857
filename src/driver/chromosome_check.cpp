/*
 * Builds advisory text for standard error from two independent checks, neither of which stops the
 * run. One looks up each listed chromosome among the header's contig names and, for a missing one,
 * tries the name with its "chr" prefix toggled to suggest an option. The other compares the
 * modification times of data files and their possible indexes. In both, one function makes the
 * lines and a warn function prints them, adding the line end.
 */
#include "driver/chromosome_check.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "cli/chromosome_list.hpp"

namespace hapsweep {
namespace {

constexpr std::string_view kPrefix = "chr";

// The name with a "chr" prefix taken off, or put on when it has none.
std::string otherSpelling(const std::string& name) {
  // The size test keeps a bare "chr" from becoming an empty name; it gets the prefix instead.
  if (name.starts_with(kPrefix) && name.size() > kPrefix.size()) return name.substr(kPrefix.size());
  return std::string(kPrefix) + name;
}

std::string fixFor(const std::string& name, const std::string& inHeader, bool chromGiven, bool chrNameGiven) {
  if (chromGiven) return "give --chrom with the header's names";
  // The two names differ by exactly the prefix, so length tells which has it: "chr1" (4) against
  // "1" (1) means the header does.
  const bool headerHasPrefix = inHeader.size() > name.size();
  if (headerHasPrefix && !chrNameGiven) return "add --chrName chr";
  if (!headerHasPrefix && chrNameGiven) return "run without --chrName";
  return "give --chrom with the header's names";
}

// The contig of htslib's "{name}" or "{name}:beg-end"; "" for other names.
std::string bracedContig(const std::string& name) {
  const size_t close = name.find('}');
  if (!name.starts_with("{") || close == std::string::npos) return "";
  // After the brace only the end or a colon may follow: "{chr1}:5-9" has its brace at 5, so
  // substr(1, 4) gives "chr1".
  if (close + 1 != name.size() && name[close + 1] != ':') return "";
  return name.substr(1, close - 1);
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
    if (inHeader.contains(name) || inHeader.contains(bracedContig(name))) {
      anyPresent = true;
      continue;
    }
    // A name listed twice is warned about once, at its first place.
    if (!warned.insert(name).second) continue;
    std::string line = "hapsweep: warning: chromosome " + quotedChromosome(name) + " is not in the BAM header";
    const std::string other = otherSpelling(name);
    if (inHeader.contains(other)) {
      line += "; the header has " + quotedChromosome(other) + ": " + fixFor(name, other, chromGiven, chrNameGiven);
    }
    lines.push_back(std::move(line));
  }
  // An empty list gets no such line, since nothing was looked up.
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

std::string staleIndexWarning(const std::string& data, const std::string& index, const std::string& command) {
  struct stat dataInfo {}, indexInfo {};
  if (::stat(data.c_str(), &dataInfo) != 0 || ::stat(index.c_str(), &indexInfo) != 0) return "";
  // Times are compared in whole seconds and a tie counts as current; data that is no regular file,
  // such as a pipe, is skipped.
  if (!S_ISREG(dataInfo.st_mode) || indexInfo.st_mtime >= dataInfo.st_mtime) return "";
  return "hapsweep: warning: the index " + index + " is older than " + data +
         ": if the file changed after it was indexed, index it again: " + command;
}

void warnStaleIndexes(const RunSettings& settings) {
  struct Candidate {
    const std::string& data;
    const char* suffix;
    std::string command;
  };
  const Candidate candidates[] = {
      {settings.bam, ".bai", "samtools index " + settings.bam},
      {settings.bam, ".csi", "samtools index -c " + settings.bam},
      {settings.bam, ".crai", "samtools index " + settings.bam},
      {settings.vcf, ".tbi", "tabix -f -p vcf " + settings.vcf},
      {settings.vcf, ".csi", "bcftools index -f " + settings.vcf},
  };
  // Absent indexes give an empty line, so every suffix can be tried; two stale indexes of one file
  // give two warnings.
  for (const Candidate& c : candidates) {
    const std::string line = staleIndexWarning(c.data, c.data + c.suffix, c.command);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void warnMissingChromosomes(const ParseOutcome& parsed, const AlignmentFile& alignments) {
  for (const std::string& line :
       missingChromosomeWarnings(parsed.chromosomes, headerContigs(alignments), parsed.chromGiven, parsed.chrNameGiven)) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace hapsweep
