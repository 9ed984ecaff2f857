#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace hapsweep {

struct ChromosomeContext;
struct SnpSite;
struct SiteList;

// One chromosome counted by the run's own BAM reader (inputs/bam_walk.hpp):
// the contig's records are inflated and walked on the run's read pool (or
// on this thread without one) and only compact items reach this thread.
// Started before the chromosome's variant query, whose SNPs it is fed as
// they are read, so the walks run while the query does.
struct OwnPass;
struct OwnPassDeleter {
  void operator()(OwnPass* pass) const;  // stops the walks and waits for them
};
using OwnPassHandle = std::unique_ptr<OwnPass, OwnPassDeleter>;

// A pass over the chromosome of `context`; null when the own reader cannot
// read it (no BAM file in BGZF, the per-query path, a region that is no
// plain contig, a contig without length or reads in the index).
OwnPassHandle startOwnPass(ChromosomeContext& context);

// Feeds site number `index` of the query to the pass (SNP sites only). A
// site out of order, before the contig or past its end gives the whole
// chromosome to the read-by-read path, which answers such sites.
void feedOwnPass(OwnPass& pass, const SnpSite& site, size_t index);

// No more sites come.
void closeOwnPassFeed(OwnPass& pass);

// Counts and admits the sites in order, calling beforeSite(site) before
// each as the read-by-read path does. Gives the index of the first site it
// did not admit: sites.size() when it admitted them all, less when the walk
// met anything unusual or the pass was given up; the read-by-read path
// then counts the sites from there, reading the contig from its start as
// it always does, so what it reports is what it would have reported alone.
// `sites` may still grow while the walks run (the variant query on a thread
// of its own); waitForQuery() waits for its end, after which it is complete.
// The sites it has admitted are freed as it goes.
size_t admitWithOwnPass(OwnPass* pass, SiteList& sites, const std::function<void(const SnpSite&)>& beforeSite,
                        const std::function<void()>& waitForQuery);

// Whether the pass walks on the run's pool (else on the counting thread,
// after the query).
bool ownPassWalksOnPool(const OwnPass& pass);

}  // namespace hapsweep
