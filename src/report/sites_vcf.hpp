#pragma once

#include <string>
#include <vector>

#include "report/site_qc.hpp"

namespace hapsweep {

// Writes the rows that pass the site checks, as sites of the donor with
// GT 0|1 (REF on haplotype 1, as the run decoded them), as a bgzipped VCF
// and its tabix index. Throws Failure (status 1) naming the file when a
// write fails.
struct SitesVcfTarget {
  std::string path;  // where htslib writes (a temporary's name)
  std::string name;  // the file the user asked for, as messages name it
};
void writeSitesVcf(const std::vector<ChromosomeSites>& sites, const SitesVcfTarget& vcf, const SitesVcfTarget& index);

}  // namespace hapsweep
