#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/hts_handles.hpp"

namespace hapsweep {

struct GenotypeFreer {
  void operator()(int32_t* values) const { std::free(values); }
};

// One record of a query as the counting reads it: htslib's parse of it, or,
// for a line of the plain shape that queryRecords reads itself, what the
// counting needs of it.
struct VariantRecord {
  const bcf1_t* parsed = nullptr;  // null for a plain line
  int64_t pos0 = 0;                // 0-based, for either
  char ref[2] = {};                // plain: the one base of REF, then a NUL
  char alt[2] = {};                // plain: the one base of ALT, then a NUL
  bool heterozygousFirst = false;  // plain: heterozygousIn(file, record, 0)
  bool kept = true;                // plain: keptForSample(file, record)
};
// The open variant file of the run (VCF text, plain or BGZF, or BCF) with
// its one reusable record buffer. Each index is loaded on the first query
// that needs it and kept for the rest of the run.
struct VariantFile {
  HtsFile reader;
  BcfHeader header;
  BcfRecord record;
  std::vector<BcfRecord> parsed;  // records of an indexed query parsed ahead of their visits
  std::vector<VariantRecord> plain;  // by slot of `parsed`: a plain line read without htslib's parser
  HtsIndex csiIndex;
  TabixIndex tabixIndex;
  std::string path;
  std::string damage;  // what the last indexed query found wrong with a record, for its report
  bool threaded = false;  // decompression on threads (of its own or of a pool)
  int sampleIndex = -1;  // the sample of --sample; -1: every record is kept
  std::unique_ptr<int32_t, GenotypeFreer> genotypes;  // bcf_get_genotypes' buffer
  int genotypeCapacity = 0;
};

// Opens the file with `threads` decompression workers (none for 0). Any
// failure writes its report and ends the run with exit status 1.
// With a pool, the file decompresses on the pool's threads instead.
VariantFile openVariantFile(const std::string& path, int threads, htsThreadPool* pool = nullptr);

// One more handle on the file that `opened` reads, for a worker of its own:
// the header read again, decompression on `pool` (none when null), each
// index loaded on its first query. Writes nothing; gives nothing when the
// system refuses any part.
std::optional<VariantFile> reopenVariantFile(const VariantFile& opened, htsThreadPool* pool);

using SnpVisitor = std::function<void(const bcf1_t& record)>;

using RecordVisitor = std::function<void(const VariantRecord& record)>;

// Streams the records of `region` in file order to visit(record).
// "*" and "-3" read the rest of the whole file; any other text is a
// contig's exact name (which may hold ':'), htslib's "{name}" or
// "{name}:beg-end", or a region (contig, optionally ":beg-end"), looked up
// in the tabix index (VCF text) or the CSI index (BCF). A missing index or a record that cannot be
// read ends the run with exit status 2.
void querySnps(VariantFile& file, std::string_view region, const SnpVisitor& visit);

// querySnps for the counting: the same records, the same failures, the
// same warnings, and the record buffer's error code left as querySnps
// leaves it. A line of an indexed VCF text file of the plain shape is read
// without htslib's parser, which then never sees it: CHROM the contig
// queried, POS a decimal number below 2^31 without a leading zero, ID "." or a plain name, REF and
// ALT each one of A, C, G, T (either case), QUAL "." or a decimal number,
// FILTER "." or PASS, INFO ".", and with samples in the header FORMAT GT
// and one genotype of one or two alleles among 0, 1 and "." per sample; the
// header defines the contig, PASS and, with samples, GT (Number=1,
// Type=String). Such a line gives htslib's parser nothing to
// add to the header or to warn of, and leaves its error code 0. Every other
// line, a BCF file and a whole-file read go through htslib. With
// HAPSWEEP_HTSLIB_VARIANTS set in the environment, every line does.
void queryRecords(VariantFile& file, std::string_view region, const RecordVisitor& visit);

// The warning that ends a query whose record buffer then carries a non-zero
// htslib error code. The buffer keeps the code of the last record read, so
// a query that reads no record repeats the warning of the one before it.
std::string errcodeWarning(int errcode);

// The sample names of the file's header, in column order.
std::vector<std::string> sampleNames(const VariantFile& file);

// From here on only the records where sample `name` is heterozygous are
// kept (see keptForSample). A name the header lacks ends the run with
// exit status 1, naming the samples it has.
void selectSample(VariantFile& file, const std::string& name);

// Whether `record` is kept: always without a selected sample; else when the
// sample's genotype holds exactly two called alleles and they differ.
bool keptForSample(VariantFile& file, const bcf1_t& record);

// Whether sample `sampleIndex` (0-based column) is heterozygous at `record`
// as keptForSample has it.
bool heterozygousIn(VariantFile& file, const bcf1_t& record, int sampleIndex);

// keptForSample and heterozygousIn(file, record, 0) of a record of queryRecords.
bool keptForSample(VariantFile& file, const VariantRecord& record);
bool heterozygousInFirst(VariantFile& file, const VariantRecord& record);

// Closes the reader; for "-" or "/dev/stdout" standard output is flushed.
void closeVariantFile(VariantFile& file);

}  // namespace hapsweep
