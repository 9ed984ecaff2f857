/*
 * Holds the command-line help as one constant and derives the printable texts from it. The help
 * and usage-section functions each cut a view out of that constant, trim it and return a fresh
 * string ending in exactly one line end. The version line is built separately, from a build-time
 * macro and the htslib library loaded at run time. Nothing here prints or keeps state, so the
 * functions can be called in any order.
 */
#include "cli/usage.hpp"

#include <htslib/hts.h>

namespace hapsweep {

// One string literal per line, so that the trailing blanks of the
// --minTotalDP line and of the last line stay visible in review.
const std::string_view kUsageText =
    "  Obtain allele counts for cell barcodes listed in barcodeFile at the SNP positions in VCF from the BAM file.\n"
    "\n"
    "  Usage:\n"
    "      hapsweep [options] <BAM> <VCF> <barcodeFile> <out_prefix>\n"
    "\n"
    "  Options:\n"
    "      -t --threads <threads> number of BAM decompression threads [default: 4]\n"
    "      -MQ --minMAPQ <mapq> Minimum MAPQ for read filtering [default: 20]\n"
    "      -BQ --baseq <baseq>  base quality threshold for a base to be used for counting [default: 13]\n"
    "      -CHR --chrom <chrom> the selected chromsome (whole genome if not supplied,separate by comma if multiple chroms)\n"
    "      -minDP --minDP <minDP> the minimum DP for a SNP to be included in the output file [default: 1]\n"
    "      -maxDP --maxDP <maxDP> the maximum DP for a SNP to be included in the output file [default: 5]\n"
    "      -maxTotalDP --maxTotalDP <maxTotalDP> the maximum DP across all barcodes for a SNP to be included in the output file [default: 25]\n"
    "      -minTotalDP --minTotalDP <minTotalDP> the minimum DP across all barcodes for a SNP to be included in the output file [default: 10]          \n"
    "      -chrName --chrName <chrName> the chr names with chr prefix or not, if not supplied then no prefix\n"
    "      -thetaREF --thetaREF <thetaREF> the theta for the binomial distribution conditioning on hidden state being REF [default: 0.1]\n"
    "      -thetaALT --thetaALT <thetaALT> the theta for the binomial distribution conditioning on hidden state being ALT [default: 0.9]\n"
    "      -cmPmb --cmPmb <cmPmb> the average centiMorgan distances per megabases default 0.1 cm per Mb [default 0.1]\n"
    "      --sample <sample>  keep only the SNPs where this sample of the VCF is heterozygous (default: every record)\n"
    "      -h --help  show help\n"
    "\n"
    "  Examples\n"
    "      ./hapsweep --threads 10 AAAGTAGCACGTCTCT-1.raw.bam AAAGTAGCACGTCTCT-1.raw.bam.dp3.alt.vcf.gz barcodeFile.tsv ./percell/ccsnp-\n"
    "  ";

namespace {

// The whitespace that docopt and the help output trim around a text: blanks, tabs
// and line ends.
constexpr std::string_view kBlank = " \t\n\r\v\f";

// Returns a view into the caller's characters, so it is valid only as long as they are. For "  ab
// \n" first is 2 and last is 3, which gives the two characters "ab".
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlank);
  // Text that is empty or all whitespace must leave here, since substr with npos as its start
  // would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string helpText() {
  std::string text(trimmed(kUsageText));
  text += '\n';
  return text;
}

// Depends on the wording of kUsageText: without "Usage:" in it, substr would throw
// std::out_of_range. Only the ends are trimmed, so the command line below the heading keeps its
// indentation.
std::string usageSectionText() {
  // The section runs from "Usage:" to the first blank line ("\n\n").
  std::string_view section = kUsageText.substr(kUsageText.find("Usage:"));
  // If no blank line follows, find gives npos and the section runs to the end of the text.
  section = section.substr(0, section.find("\n\n"));
  std::string text(trimmed(section));
  text += '\n';
  return text;
}

std::string versionText() {
  // Starting from a std::string makes each + append text; two plain literals could not be added.
  return std::string("hapsweep ") + HAPSWEEP_VERSION + " (htslib " + hts_version() + ")\n";
}

}  // namespace hapsweep
