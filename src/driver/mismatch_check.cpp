/*
 * Compares what a sweep counted with what the BAM, the VCF and the barcode list hold, and prints a
 * warning for each way they do not fit together. warnMismatches copies the caller's facts and
 * completes them from the open files, then mismatchWarnings, which reads no file, decides which
 * lines apply. The text builders above them word each line and look for a renaming that would make
 * the inputs match. bamReads runs parallel to places, so both must keep list order. Counting reads
 * can move the BAM handle, so this belongs after the sweep.
 */
#include "driver/mismatch_check.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "cli/chromosome_list.hpp"
#include "common/escape.hpp"
#include "counting/count_allele.hpp"

namespace hapsweep {
namespace {

constexpr size_t kShown = 8;  // names shown in a list before "..."
constexpr int64_t kSomeReads = -2;  // a contig with reads whose count the index does not keep

// Both 0 and -1 (a place with no known contig) mean no reads; kSomeReads is negative too, so it
// needs its own test.
bool hasReads(int64_t reads) { return reads > 0 || reads == kSomeReads; }

// The name arrays that htslib hands over: the array is the caller's, the names stay the header's.
struct ArrayFreer {
  void operator()(const char** names) const { std::free(static_cast<void*>(names)); }
};
using NameArray = std::unique_ptr<const char*, ArrayFreer>;  // names shown in a list before "..."

// Nine names give the first eight and then ", ... (9 in all)"; exactly eight give no tail.
std::string listOf(const std::vector<std::string>& names, size_t shown = kShown) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += quotedChromosome(names[i]);
  }
  if (names.size() > shown) text += ", ... (" + std::to_string(names.size()) + " in all)";
  return text;
}

// "chr1" becomes "1" and "1" becomes "chr1". A bare "chr" has nothing after the prefix, so it gets
// one more instead of turning into an empty name.
std::string otherSpelling(const std::string& name) {
  if (name.starts_with("chr") && name.size() > 3) return name.substr(3);
  return "chr" + name;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// A count is printed only when it is above 0, since kSomeReads says there are reads but not how
// many. The advice then depends on what the VCF names: no contig, the other spelling, this very
// name, or neither.
std::string noRecordWarning(const PlaceTally& place, int64_t reads, const std::vector<std::string>& vcfContigs) {
  const std::string& name = place.counts.name;
  std::string line = "hapsweep: warning: chromosome " + quotedChromosome(name) + " has " +
                     (reads > 0 ? std::to_string(reads) + " reads" : std::string("reads")) +
                     " in the BAM but no record in the VCF";
  if (vcfContigs.empty()) return line + ", which names no contig: is it the VCF of this sample?";
  line += ", whose contigs are " + listOf(vcfContigs);
  const std::string other = otherSpelling(name);
  if (contains(vcfContigs, other)) {
    // The rename file takes the old name first: for BAM "chr1" and VCF "1" the line is "1 chr1".
    return line + ": the VCF names it " + quotedChromosome(other) +
           ": rename the VCF's contigs to the BAM's (bcftools annotate --rename-chrs FILE, with lines \"" + other +
           " " + name + "\")";
  }
  if (contains(vcfContigs, name)) return line + ": the VCF has no SNP on it: is it the VCF of this sample?";
  return line + ": give a VCF with SNPs on it, or leave it out with --chrom";
}

// The CB value with a "-<digits>" suffix taken off, or "" when it has none.
std::string withoutSuffix(std::string_view barcode) {
  // The last dash counts, so "AAAC-1-2" gives "AAAC-1". A dash at either end or a non-digit after
  // it, as in "AAAC-x", gives "".
  const size_t dash = barcode.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == barcode.size()) return "";
  for (char c : barcode.substr(dash + 1)) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(barcode.substr(0, dash));
}

// The CB value with a prefix up to the first '_' or ':' taken off, or "".
std::string withoutPrefix(std::string_view barcode) {
  // "s1_AAAC-1" gives "AAAC-1"; a value whose first separator is its last character would leave
  // nothing and gives "".
  const size_t cut = barcode.find_first_of("_:");
  if (cut == std::string_view::npos || cut + 1 == barcode.size()) return "";
  return std::string(barcode.substr(cut + 1));
}

// What would make the BAM's CB values match the list, or "".
std::string barcodeHint(const std::vector<std::string>& seen, const BarcodeTable& barcodes, const std::string& file) {
  // Changes are tried on one seen value at a time, and the first that finds a listed cell decides
  // the hint; findCell gives a negative number for no match.
  for (const std::string& cb : seen) {
    const std::string bare = withoutSuffix(cb);
    if (!bare.empty() && findCell(barcodes, bare) >= 0) {
      // bare is the front part of cb, so the rest is the suffix with its dash: "AAAC-1" less 4
      // characters leaves "-1".
      const std::string suffix = cb.substr(bare.size());
      return "the BAM's values carry a \"" + suffix + "\" suffix that the list lacks: add it to the list: sed 's/$/" +
             suffix + "/' " + file + " > barcodes" + suffix + ".tsv";
    }
    for (const char* suffix : {"-1", "-2"}) {
      if (findCell(barcodes, cb + suffix) >= 0) {
        return std::string("the list's barcodes carry a \"") + suffix +
               "\" suffix that the BAM's values lack: take it off: sed 's/" + suffix + "$//' " + file +
               " > barcodes.tsv";
      }
    }
    const std::string unprefixed = withoutPrefix(cb);
    if (!unprefixed.empty() && findCell(barcodes, unprefixed) >= 0) {
      // The prefix keeps its separator: "s1_AAAC" has 7 characters and "AAAC" 4, so the first 3,
      // "s1_", are the prefix.
      const std::string prefix = cb.substr(0, cb.size() - unprefixed.size());
      return "the BAM's values carry a \"" + prefix + "\" prefix that the list lacks: add it to the list: sed 's/^/" +
             prefix + "/' " + file + " > barcodes.tsv";
    }
  }
  // A prefix on the list's side cannot be looked up, as it is not known beforehand, so listed
  // texts are compared by their ends: "s1_AAAC" ends with "AAAC", which leaves "s1_". The limit of
  // 1000 cells bounds the work on long lists. The listed text must be longer than the seen one, so
  // the prefix is never empty.
  for (int64_t cell = 0; cell < cellCount(barcodes) && cell < 1000; ++cell) {
    const std::string_view listed = barcodeText(barcodes, cell);
    for (const std::string& cb : seen) {
      if (listed.size() > cb.size() && listed.ends_with(cb)) {
        const std::string prefix(listed.substr(0, listed.size() - cb.size()));
        return "the list's barcodes carry a \"" + prefix + "\" prefix that the BAM's values lack: take it off: sed 's/^" +
               prefix + "//' " + file + " > barcodes.tsv";
      }
    }
  }
  return "no suffix or prefix makes them match: is " + file + " the barcode list of this BAM?";
}

// places counts the chromosomes that had both reads and SNP records. When there are several and
// all of them are in chroms the line says "any chromosome"; otherwise it names the ones concerned.
std::string noListedBarcodeWarning(const std::vector<std::string>& chroms, const std::vector<std::string>& seen,
                                   size_t places, const BarcodeTable& barcodes, const std::string& file) {
  std::string line = "hapsweep: warning: no read over the SNPs of " +
                     (chroms.size() == places && places > 1 ? "any chromosome (" + listOf(chroms) + ")"
                                                            : "chromosome " + listOf(chroms)) +
                     " carries a barcode of " + file + " (" + std::to_string(cellCount(barcodes)) + " cells";
  if (cellCount(barcodes) > 0) {
    std::string first(barcodeText(barcodes, 0));
    // The cut to 40 characters comes before the escaping, so it cannot split an escape sequence.
    if (first.size() > 40) first = first.substr(0, 40) + "...";
    line += ", such as \"" + escapeControlBytes(first) + "\"";
  }
  line += ")";
  if (seen.empty()) return line + "; none of them carries a CB tag after the MAPQ and duplicate filters";
  std::string shown;
  for (size_t i = 0; i < seen.size(); ++i) shown += (i > 0 ? ", \"" : "\"") + seen[i] + "\"";
  return line + "; CB values seen: " + shown + ": " + barcodeHint(seen, barcodes, file);
}

std::string leftOutWarning(const std::vector<std::string>& leftOut) {
  return "hapsweep: warning: the BAM has reads on " + std::to_string(leftOut.size()) + " contig" +
         (leftOut.size() > 1 ? "s" : "") + " that the default chromosome list leaves out: " + listOf(leftOut) +
         ": to sweep them, name the chromosomes with --chrom (separated by commas)";
}

// Needs at least one sample name, which the caller checks, because samples[0] is read below. An
// empty result means there is nothing to warn of. With several samples the tallies are not
// consulted: notHeterozygous is kept for one-sample files.
std::string samplesWarning(const MismatchFacts& facts) {
  const std::vector<std::string>& samples = facts.vcfSamples;
  if (samples.size() > 1) {
    return "hapsweep: warning: the VCF has " + std::to_string(samples.size()) + " sample columns (" + listOf(samples) +
           ") and --sample was not given: every SNP record counts, also where the donor is homozygous: give --sample "
           "with the donor's name to keep only its heterozygous sites";
  }
  int64_t notHet = 0, records = 0;
  for (const PlaceTally& place : facts.places) {
    notHet += place.notHeterozygous;
    records += place.counts.snpRecords;
  }
  if (notHet == 0) return "";
  return "hapsweep: warning: " + std::to_string(notHet) + " of " + std::to_string(records) +
         " SNP records are not heterozygous in the VCF's sample " + quotedChromosome(samples[0]) +
         " but were counted: give --sample " + samples[0] + " to keep only its heterozygous sites";
}

}  // namespace

// Lines come in a fixed order: chromosomes without records in list order, then one line for
// barcodes, one for left-out contigs and one for samples. Barcode findings are gathered over all
// places first, so that many chromosomes share a single line.
std::vector<std::string> mismatchWarnings(const MismatchFacts& facts, const BarcodeTable& barcodes) {
  std::vector<std::string> lines;
  std::set<std::string> named;
  std::vector<std::string> withoutListed, seen;
  size_t placesWithReads = 0;
  for (size_t i = 0; i < facts.places.size(); ++i) {
    const PlaceTally& place = facts.places[i];
    // A place beyond the end of bamReads counts as unknown and is passed over.
    const int64_t reads = i < facts.bamReads.size() ? facts.bamReads[i] : -1;
    // The insert stands last so that a name is taken only by a place that is finished and has
    // reads; a repeated name is then judged once, by its first such place.
    if (!place.counts.finished || !hasReads(reads) || !named.insert(place.counts.name).second) continue;
    if (place.counts.snpRecords == 0) {
      lines.push_back(noRecordWarning(place, reads, facts.vcfContigs));
      // Without SNP records no read was checked for its barcode, so such a place must not enter
      // the barcode counts below.
      continue;
    }
    ++placesWithReads;
    // A listed read or a written row is enough to show that the barcode list matches here.
    if (place.listedReads > 0 || place.counts.rows > 0) continue;
    withoutListed.push_back(place.counts.name);
    for (const std::string& cb : place.unlisted) {
      // The limit holds across all chromosomes together, and a value seen on several of them is
      // kept once.
      if (seen.size() < CellCounts::kUnlistedKept && !contains(seen, cb)) seen.push_back(cb);
    }
  }
  if (!withoutListed.empty()) {
    lines.push_back(noListedBarcodeWarning(withoutListed, seen, placesWithReads, barcodes, facts.barcodeFile));
  }
  if (!facts.leftOut.empty()) lines.push_back(leftOutWarning(facts.leftOut));
  if (!facts.sampleGiven && !facts.vcfSamples.empty()) {
    std::string line = samplesWarning(facts);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// The result is indexed by contig number: the mapped count where the index keeps one, else
// kSomeReads or 0 from trying to read a first record.
std::vector<int64_t> readsByContig(AlignmentFile& alignments) {
  restartReads(alignments);  // the queries below move the file's position
  const int count = sam_hdr_nref(alignments.hdr.get());
  // sam_hdr_nref can return a negative number on error; without the max it would turn into a huge
  // size.
  std::vector<int64_t> reads(static_cast<size_t>(std::max(count, 0)), 0);
  BamRecord record(bam_init1());
  for (int tid = 0; tid < count; ++tid) {
    uint64_t mapped = 0, unmapped = 0;
    if (hts_idx_get_stat(alignments.idx.get(), tid, &mapped, &unmapped) == 0) {
      reads[tid] = static_cast<int64_t>(mapped);
      continue;
    }
    // The range covers the whole contig, and one record proves that there are reads. A missing
    // iterator or record buffer, or no record returned, gives 0.
    HtsIterator itr(sam_itr_queryi(alignments.idx.get(), tid, 0, HTS_POS_MAX));
    reads[tid] = itr && record && sam_itr_next(alignments.hts.get(), itr.get(), record.get()) >= 0 ? kSomeReads : 0;
  }
  return reads;
}

// A VCF header need not declare its contigs, so names from the tabix index, when there is one, are
// added if the header lacks them. The names are copied, so the result outlives the header and the
// index.
std::vector<std::string> variantContigs(const VariantFile& variants) {
  std::vector<std::string> names;
  int count = 0;
  NameArray seqs(bcf_hdr_seqnames(variants.header.get(), &count));
  for (int i = 0; i < count; ++i) names.emplace_back(seqs.get()[i]);
  if (variants.tabixIndex) {
    int indexed = 0;
    NameArray more(tbx_seqnames(variants.tabixIndex.get(), &indexed));
    for (int i = 0; i < indexed; ++i) {
      if (!contains(names, more.get()[i])) names.emplace_back(more.get()[i]);
    }
  }
  return names;
}

// partial must come with bamReads empty, since the loop appends one entry for each place and
// mismatchWarnings pairs them by position.
void warnMismatches(const MismatchFacts& partial, AlignmentFile& alignments, const VariantFile& variants,
                    const BarcodeTable& barcodes, const std::vector<std::string>& defaultList, bool chromGiven) {
  MismatchFacts facts = partial;
  const std::vector<int64_t> reads = readsByContig(alignments);
  for (const PlaceTally& place : facts.places) {
    const int tid = sam_hdr_name2tid(alignments.hdr.get(), place.counts.name.c_str());
    // A name the BAM header does not know has a negative tid and gets -1, which differs from 0, a
    // known contig without reads.
    facts.bamReads.push_back(tid >= 0 && static_cast<size_t>(tid) < reads.size() ? reads[tid] : -1);
  }
  // A default list that names no contig of the BAM has its warnings
  // already, with the fix (--chrName or --chrom).
  const bool listMeetsBam = std::any_of(facts.bamReads.begin(), facts.bamReads.end(), [](int64_t n) { return n != -1; });
  // With --chrom the user chose the list, so contigs outside it are no surprise and are not
  // reported.
  if (!chromGiven && listMeetsBam) {
    for (size_t tid = 0; tid < reads.size(); ++tid) {
      const std::string name = sam_hdr_tid2name(alignments.hdr.get(), static_cast<int>(tid));
      if (hasReads(reads[tid]) && !contains(defaultList, name)) facts.leftOut.push_back(name);
    }
  }
  facts.vcfContigs = variantContigs(variants);
  facts.vcfSamples = sampleNames(variants);
  for (const std::string& line : mismatchWarnings(facts, barcodes)) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace hapsweep
