#include "inputs/variant_file.hpp"

#include <cerrno>
#include <cstring>

#include "driver/fatal.hpp"

namespace hapsweep {
namespace {

constexpr const char* kTag = "[vcf] ";

bool isVcfText(const VariantFile& file) {
  return hts_get_format(file.reader.get())->format == vcf;
}

[[noreturn]] void failNoIndex(const VariantFile& file) {
  fatal(2, std::string(kTag) + "no index found for " + file.path);
}

// The record buffer's errcode after a stream: a warning for an indexed
// query, whose records were all delivered; see readWholeFile for the rest.
void warnOnErrcode(const VariantFile& file) {
  if (file.record->errcode != 0) {
    std::fprintf(stderr, "%sbcf_read error: %d\n", kTag, file.record->errcode);
  }
}

// A record that could not be read or parsed: the chromosome would be cut
// short, so the run ends rather than finishing it as if it were complete.
[[noreturn]] void failOnBadRecord(const VariantFile& file) {
  fatal(2, std::string(kTag) + "bcf_read error: " + std::to_string(file.record->errcode));
}

void visitUnpacked(VariantFile& file, const SnpVisitor& visit) {
  bcf_unpack(file.record.get(), BCF_UN_FLT);
  visit(*file.record);
}

void readWholeFile(VariantFile& file, const SnpVisitor& visit) {
  int result;
  while ((result = bcf_read(file.reader.get(), file.header.get(), file.record.get())) >= 0) {
    visitUnpacked(file, visit);
  }
  // A failed read (below -1) ends the stream too early even when the
  // record's errcode is clean; the chromosome must not look complete.
  if (result < -1 && file.record->errcode <= 1) failOnBadRecord(file);
  if (file.record->errcode > 1) {
    kstring_t text = KS_INITIALIZE;
    std::unique_ptr<kstring_t, KstringFreer> owner(&text);
    vcf_format(file.header.get(), file.record.get(), &text);
    std::fflush(stdout);
    std::fprintf(stderr, "%sbcf_read error: %d\n", kTag, file.record->errcode);
    fatal(2, std::string("last read variant:") + std::string(ks_str(&text), ks_len(&text)));
  }
}

struct ParsedRegion {
  std::string contig;
  int beg = 0;
  int end = 0;
};

ParsedRegion parseRegion(std::string_view region) {
  ParsedRegion parsed;
  std::string text(region);
  parsed.contig = text.substr(0, text.find(':'));
  hts_parse_reg(text.c_str(), &parsed.beg, &parsed.end);
  return parsed;
}

void readCsiQuery(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  if (!file.csiIndex) {
    file.csiIndex.reset(hts_idx_load(file.path.c_str(), HTS_FMT_CSI));
    if (!file.csiIndex) failNoIndex(file);
  }
  ParsedRegion parsed = parseRegion(region);
  int id = bcf_hdr_name2id(file.header.get(), parsed.contig.c_str());
  HtsIterator itr(id < 0 ? nullptr
                         : hts_itr_query(file.csiIndex.get(), id, parsed.beg, parsed.end, bcf_readrec));
  if (!itr) return warnOnErrcode(file);
  BGZF* stream = hts_get_bgzfp(file.reader.get());
  int result;
  while ((result = hts_itr_next(stream, itr.get(), file.record.get(), nullptr)) >= 0) {
    visitUnpacked(file, visit);
  }
  if (result < -1) failOnBadRecord(file);
  itr.reset();
  warnOnErrcode(file);
}

void readTabixQuery(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  if (!file.tabixIndex) {
    file.tabixIndex.reset(tbx_index_load(file.path.c_str()));
    if (!file.tabixIndex) failNoIndex(file);
  }
  ParsedRegion parsed = parseRegion(region);
  int id = tbx_name2id(file.tabixIndex.get(), parsed.contig.c_str());
  HtsIterator itr(id < 0 ? nullptr
                         : hts_itr_query(file.tabixIndex->idx, id, parsed.beg, parsed.end, tbx_readrec));
  if (!itr) return warnOnErrcode(file);
  kstring_t line = KS_INITIALIZE;
  std::unique_ptr<kstring_t, KstringFreer> lineOwner(&line);
  BGZF* stream = hts_get_bgzfp(file.reader.get());
  int result;
  while ((result = hts_itr_next(stream, itr.get(), &line, file.tabixIndex.get())) > 0) {
    if (vcf_parse(&line, file.header.get(), file.record.get()) < 0) failOnBadRecord(file);
    visitUnpacked(file, visit);
  }
  if (result < -1) failOnBadRecord(file);
  itr.reset();
  warnOnErrcode(file);
}

}  // namespace

VariantFile openVariantFile(const std::string& path, int threads) {
  VariantFile file;
  file.path = path;
  errno = 0;
  file.reader.reset(hts_open(path.c_str(), "r"));
  if (!file.reader) {
    int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%serror opening file: %s. %s\n", kTag, path.c_str(), std::strerror(err));
    fatal(1, "couldn't open: vcff");
  }
  if (threads != 0 && hts_set_threads(file.reader.get(), threads) != 0) {
    fatal(1, std::string(kTag) + "error setting number of threads: " + std::to_string(threads));
  }
  auto format = hts_get_format(file.reader.get())->format;
  if (format != vcf && format != bcf) {
    fatal(1, std::string(kTag) + "failed to read the VCF header of " + path + ": not a VCF or BCF file");
  }
  file.header.reset(bcf_hdr_read(file.reader.get()));
  if (!file.header) fatal(1, std::string(kTag) + "failed to read the VCF header of " + path);
  file.record.reset(bcf_init());
  if (!file.record) fatal(1, "couldn't open: vcff");
  return file;
}

void querySnps(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  if (region == "*" || region == "-3") return readWholeFile(file, visit);
  if (isVcfText(file)) return readTabixQuery(file, region, visit);
  readCsiQuery(file, region, visit);
}

void closeVariantFile(VariantFile& file) {
  if (file.path == "-" || file.path == "/dev/stdout") std::fflush(stdout);
  file.reader.reset();
}

}  // namespace hapsweep
