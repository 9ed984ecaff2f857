#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hapsweep {

// Why a SNP row does not follow the cells' haplotypes, as bits.
enum SiteFlag : uint8_t {
  siteMonomorphic = 1u << 0,  // one allele in the cells of both haplotypes: homozygous in the donor
  siteBothAlleles = 1u << 1,  // both alleles in the cells of both haplotypes: a paralog or a bad call
  siteDiscordant = 1u << 2,   // each haplotype's cells show the other's allele: REF and ALT swapped
  siteDepth = 1u << 3,        // far more reads than the chromosome's rows have
};

// The votes of the cells at one SNP row by the state their other reads
// put them in (element 0 state 1, the haplotype REF marks; element 1 state
// 2): cells with a majority allele there, and of those the ALT ones.
struct SiteVotes {
  std::array<int64_t, 2> votes{0, 0};
  std::array<int64_t, 2> altVotes{0, 0};
};

// The allele-based flags of a row (siteMonomorphic, siteBothAlleles or
// siteDiscordant; 0 for a heterozygous SNP): another kind of site must
// explain its votes better than a heterozygous SNP by minLlr, each vote
// wrong with probability `noise` (read errors, foreign reads, a misdecoded
// neighbourhood), and by at least loneVotes times the weight of one vote
// against a heterozygous SNP. One vote against the rest is what a read
// error gives a true SNP: with loneVotes above 1 it alone never flags the
// row; at 1 it does where no other vote of that state speaks for the SNP.
uint8_t checkSite(const SiteVotes& votes, double noise, double minLlr, double loneVotes);

// The flag text of the site tables: "ok" or a ';'-list of monomorphic,
// both_alleles, discordant and depth.
std::string siteFlagText(uint8_t flags);

}  // namespace hapsweep
