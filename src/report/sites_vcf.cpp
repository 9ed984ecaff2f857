/*
 * Builds the whole VCF text in memory from the rows without a flag, writes it through BGZF, then
 * has htslib read the closed file back to index it.
 */
#include "report/sites_vcf.hpp"

#include <htslib/bgzf.h>
#include <htslib/tbx.h>

#include <memory>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

struct BgzfCloser {
  void operator()(BGZF* f) const { bgzf_close(f); }
};

[[noreturn]] void cannotWrite(const std::string& path) { fail(1, "hapsweep-report: cannot write " + path); }

std::string vcfText(const std::vector<ChromosomeSites>& sites) {
  std::string out = "##fileformat=VCFv4.2\n##source=hapsweep-report site checks\n";
  for (const ChromosomeSites& c : sites) out += "##contig=<ID=" + c.chrom + ">\n";
  out += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
  out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tdonor\n";
  for (const ChromosomeSites& c : sites) {
    for (size_t r = 0; r < c.snps.size(); ++r) {
      if (c.flags[r] != 0) continue;
      out += c.chrom + "\t" + std::to_string(c.snps[r].pos) + "\t.\t" + c.snps[r].ref + "\t" + c.snps[r].alt +
             "\t.\tPASS\t.\tGT\t0|1\n";
    }
  }
  return out;
}

}  // namespace

void writeSitesVcf(const std::vector<ChromosomeSites>& sites, const SitesVcfTarget& vcf, const SitesVcfTarget& index) {
  const std::string text = vcfText(sites);
  {
    std::unique_ptr<BGZF, BgzfCloser> out(bgzf_open(vcf.path.c_str(), "w"));
    if (!out) cannotWrite(vcf.name);
    if (bgzf_write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) cannotWrite(vcf.name);
    // release() keeps BgzfCloser from closing the handle a second time. The result is checked
    // because closing writes out the last buffered block, so a full disk may show only here.
    if (bgzf_close(out.release()) != 0) cannotWrite(vcf.name);
  }
  // A min_shift of 0 asks for a .tbi index rather than a CSI one.
  if (tbx_index_build2(vcf.path.c_str(), index.path.c_str(), 0, &tbx_conf_vcf) != 0) cannotWrite(index.name);
}

}  // namespace hapsweep
