#pragma once

#include <string>
#include <vector>

#include "report/site_qc.hpp"

namespace hapsweep {

// Writes the rows that pass the site checks, as sites of the donor with
// GT 0|1 (REF on haplotype 1, as the run decoded them), to `path` as a
// bgzipped VCF and its tabix index to `indexPath`. Throws Failure (status
// 1) naming the file when a write fails.
void writeSitesVcf(const std::vector<ChromosomeSites>& sites, const std::string& path, const std::string& indexPath);

}  // namespace hapsweep
