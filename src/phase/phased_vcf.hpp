#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phase/phase_chromosome.hpp"

namespace hapsweep {

// Where one output VCF and its tabix index are written (names htslib can
// open), and the names that messages give them (their final names).
struct VcfTarget {
  std::string path;
  std::string indexPath;
  std::string name;
  std::string indexName;
};

struct PhasedVcfRequest {
  std::string vcf;  // the input, as given to the first hapsweep run
  VcfTarget phased;
  std::optional<VcfTarget> oriented;
  std::optional<std::string> sample;   // --sample
  std::string runPrefix;               // names the run's files in messages
  std::string commandLine;             // for the header
  std::string version;                 // for the header
  int threads = 0;                     // htslib compression threads
};

struct PhasedVcfCounts {
  int64_t records = 0;        // of the input, all written to the phased VCF
  int64_t phasedRecords = 0;  // with a phased genotype (and in the oriented VCF)
};

// Reads every record of the VCF in file order and writes it to the phased
// VCF, bgzipped, with its tabix index:
// - one sample column: the --sample one, the only one, or one added (named
//   by --sample, else "donor") when the VCF has none;
// - the record of each phased SNP row gets GT 0|1 (haplotype 1 carries REF)
//   or 1|0 and PS its block; every other record keeps its genotype
//   unphased, or gets 0/1 where it had none.
// With `oriented`, the phased records alone go to that VCF as well, REF
// and ALT swapped where haplotype 1 carries ALT, with GT 0|1, PS and no
// INFO or other FORMAT fields (they describe the original alleles).
// The phase of a chromosome is asked for when its first record comes, so
// the records of one chromosome are written while the next is phased.
// The rows of every phase must match the VCF's records in order (position,
// first bases of REF and ALT, one ALT allele): a row without its record, an
// unreadable record or a write that fails throws Failure (status 1).
// The phase of chromosome i of the list; it may wait until that phase is
// known.
using PhaseOf = std::function<const ChromosomePhase&(size_t)>;

PhasedVcfCounts writePhasedVcfs(const PhasedVcfRequest& request, const std::vector<std::string>& chroms,
                                const PhaseOf& phaseOf);

// Opens the VCF and picks the donor's sample as writePhasedVcfs will, so a
// run fails on these before any work: throws the same Failure.
void checkVcfInput(const PhasedVcfRequest& request);

}  // namespace hapsweep
