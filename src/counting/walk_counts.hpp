#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace hapsweep {

struct ChromosomeContext;
struct SnpSite;

// Counts and admits the sites of one chromosome in order from the run's own
// BAM reader (inputs/bam_walk.hpp): the records are inflated and walked on
// the run's read pool (or here without one) and only compact items reach
// this thread. beforeSite(site) runs before each site is admitted, as on
// the read-by-read path. Gives the index of the first site it did not
// admit: sites.size() when it admitted them all, less when the file is no
// BAM it reads, a site is out of order or past the contig, or the walk met
// anything unusual; the read-by-read path then counts the sites from there,
// reading the contig from its start as it always does, so what it reports
// is what it would have reported alone.
size_t admitWithOwnReader(const std::vector<SnpSite>& sites, ChromosomeContext& context,
                          const std::function<void(const SnpSite&)>& beforeSite);

}  // namespace hapsweep
