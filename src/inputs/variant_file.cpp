#include "inputs/variant_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <htslib/bgzf.h>
#include <htslib/kseq.h>

#include "common/escape.hpp"
#include "common/failure.hpp"
#include "common/held_output.hpp"
#include "inputs/htslib_reasons.hpp"

namespace hapsweep {
namespace {

constexpr const char* kTag = "[vcf] ";

bool isVcfText(const VariantFile& file) {
  return hts_get_format(file.reader.get())->format == vcf;
}

// What to run for a variant file without an index: BGZF text and BCF are
// indexed as they are; plain or gzip text is compressed with bgzip first.
std::string indexHint(const VariantFile& file) {
  const htsFormat* format = hts_get_format(file.reader.get());
  const std::string& path = file.path;
  if (format->format == bcf) return ": index it: bcftools index " + path;
  if (format->compression == bgzf) return ": index it: tabix -p vcf " + path + " (or bcftools index " + path + ")";
  std::string packed = path;
  if (packed.ends_with(".gz")) packed.resize(packed.size() - 3);
  packed += ".gz";
  if (packed == path) packed = path + ".bgz";
  const bool gzipped = format->compression == gzip;
  const std::string compress = gzipped ? "zcat " + path + " | bgzip > " + packed : "bgzip -c " + path + " > " + packed;
  return std::string(gzipped ? ": the file is gzip, not bgzip" : ": the file is not compressed") +
         ", and only a bgzip file can be indexed: " + compress + " && tabix -p vcf " + packed +
         " (or bcftools index " + packed + "), then give " + packed;
}

[[noreturn]] void failNoIndex(const VariantFile& file) {
  fail(2, std::string(kTag) + "no index found for " + file.path + indexHint(file));
}

// The record buffer's errcode after a stream: a warning for an indexed
// query, whose records were all delivered; see readWholeFile for the rest.
void warnOnErrcode(const VariantFile& file) {
  if (file.record->errcode != 0) writeStandardError(errcodeWarning(file.record->errcode));
}

// The start of every report of a record that could not be read.
std::string readErrorPrefix(const VariantFile& file) {
  return std::string(kTag) + "bcf_read error: " + std::to_string(file.record->errcode) + ": ";
}

// A record that could not be read: the chromosome would be cut short, so
// the run ends rather than finishing it as if it were complete.
[[noreturn]] void failOnReadError(VariantFile& file, std::string_view region);

// htslib's reason for a block that fails to inflate on a thread of its pool
// may be only the pool's echo ("BGZF decode jobs returned error 1"), which
// the capture leaves out: the words depend on which thread inflated the
// block. So a failure on a file with threads is met again on a handle of
// its own without them, whose visits go nowhere, and its line is the one
// reported: the place is the same, the records before it already visited.
void failAsOnOneThread(VariantFile& file, std::string_view region) {
  if (!file.threaded) return;
  std::optional<VariantFile> plain = reopenVariantFile(file, nullptr);
  if (!plain) return;
  file.reader.reset();  // its threads' later reports would mix in
  clearHtslibReason();
  HeldOutput unused;  // the warnings of the query again are not the run's
  HoldOutput hold(unused);
  querySnps(*plain, region, [](const bcf1_t&) {});  // throws that run's Failure
}

[[noreturn]] void failOnReadError(VariantFile& file, std::string_view region) {
  const std::string reason = withHtslibReason();
  failAsOnOneThread(file, region);
  fail(2, readErrorPrefix(file) + "read error in '" + file.path + "' at " + escapeControlBytes(region) +
               ": the file is corrupt or cut short" + (file.damage.empty() ? "" : ": " + file.damage) + reason);
}

// `line` as it stood in the file: a line that the parser refused has been
// split in place, its tabs turned into NUL bytes (a line that holds a NUL
// byte of its own never reaches the parser).
[[noreturn]] void failOnBadLine(const VariantFile& file, std::string_view line, bool splitByParser) {
  constexpr size_t kShown = 120;
  std::string shown(line.substr(0, kShown));
  if (splitByParser) std::replace(shown.begin(), shown.end(), '\0', '\t');
  shown = escapeControlBytes(shown);
  if (line.size() > kShown) shown += "...";
  fail(2, readErrorPrefix(file) + "invalid VCF line in '" + file.path + "': " + shown + withHtslibReason());
}

// A BGZF block that fails to inflate ends htslib's line reader as if the
// file ended there, after handing out the text before the damage as a line;
// only the stream's error code tells the two apart.
bool streamFailed(BGZF* stream) {
  return stream != nullptr && stream->errcode != 0;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// htslib's VCF parser accepts a line cut short (the record then lacks its
// ALT alleles, or all alleles) and a POS that is no number (position -1)
// without an error. So the eight fixed columns are checked on the text:
// all present, POS a decimal number, REF and ALT not empty; and a line of
// text holds no NUL byte.
bool hasFixedColumns(std::string_view line) {
  if (std::memchr(line.data(), '\0', line.size()) != nullptr) return false;
  std::string_view column[8];
  for (int i = 0; i < 8; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos && i < 7) return false;
    column[i] = line.substr(0, tab);
    line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
  }
  return isDecimal(column[1]) && !column[3].empty() && !column[4].empty();
}

void visitUnpacked(VariantFile& file, const SnpVisitor& visit) {
  bcf_unpack(file.record.get(), BCF_UN_FLT);
  visit(*file.record);
}

enum class LineParse { kRecord, kEmpty, kColumnsRefused, kParserRefused };

// Checks one line of VCF text and parses it into `record`. A line that the
// column check refuses never reaches the parser, so `record` is untouched.
LineParse parseLine(VariantFile& file, kstring_t& line, bcf1_t* record) {
  std::string_view text(line.s, line.l);
  if (text.empty()) return LineParse::kEmpty;
  if (!hasFixedColumns(text)) return LineParse::kColumnsRefused;
  if (vcf_parse(&line, file.header.get(), record) < 0) return LineParse::kParserRefused;
  return LineParse::kRecord;
}

// Checks one line of VCF text and parses it into the record buffer; false
// for an empty line, which holds no record.
bool parseTextLine(VariantFile& file, kstring_t& line, BGZF* stream, std::string_view region) {
  if (streamFailed(stream)) failOnReadError(file, region);
  std::string_view text(line.s, line.l);
  clearHtslibReason();
  LineParse parsed = parseLine(file, line, file.record.get());
  if (parsed == LineParse::kColumnsRefused || parsed == LineParse::kParserRefused) {
    failOnBadLine(file, text, parsed == LineParse::kParserRefused);
  }
  return parsed == LineParse::kRecord;
}

// What the plain-line reader of a query needs of the header: the contig
// queried, PASS and, with samples, GT (Number=1, Type=String) all defined.
// Nothing when any is missing: every line then goes to htslib.
struct PlainShape {
  std::string contig;
  int samples = 0;
  int selected = -1;  // the sample of --sample, or -1
};

std::optional<PlainShape> plainShape(const VariantFile& file, const std::string& contig) {
  if (std::getenv("HAPSWEEP_HTSLIB_VARIANTS") != nullptr) return std::nullopt;
  const bcf_hdr_t* header = file.header.get();
  const int samples = bcf_hdr_nsamples(header);
  if (bcf_hdr_name2id(header, contig.c_str()) < 0) return std::nullopt;
  const int gt = bcf_hdr_id2int(header, BCF_DT_ID, "GT");
  if (samples > 0 &&
      (!bcf_hdr_idinfo_exists(header, BCF_HL_FMT, gt) || bcf_hdr_id2type(header, BCF_HL_FMT, gt) != BCF_HT_STR ||
       bcf_hdr_id2length(header, BCF_HL_FMT, gt) != BCF_VL_FIXED || bcf_hdr_id2number(header, BCF_HL_FMT, gt) != 1)) {
    return std::nullopt;
  }
  if (!bcf_hdr_idinfo_exists(header, BCF_HL_FLT, bcf_hdr_id2int(header, BCF_DT_ID, "PASS"))) return std::nullopt;
  return PlainShape{contig, samples, file.sampleIndex};
}

// Cuts the next tab-separated column off `rest`; false when none is left.
bool nextColumn(std::string_view& rest, bool& more, std::string_view& column) {
  if (!more) return false;
  const size_t tab = rest.find('\t');
  more = tab != std::string_view::npos;
  column = rest.substr(0, tab);
  rest.remove_prefix(more ? tab + 1 : rest.size());
  return true;
}

bool isDigits(std::string_view text, size_t most) {
  return !text.empty() && text.size() <= most && isDecimal(text);
}

bool isPlainBase(std::string_view allele) {
  return allele.size() == 1 && std::strchr("ACGTacgt", allele[0]) != nullptr;
}

bool isPlainId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

bool isPlainQual(std::string_view qual) {
  if (qual == ".") return true;
  const size_t dot = qual.find('.');
  if (dot == std::string_view::npos) return isDigits(qual, 20);
  return isDigits(qual.substr(0, dot), 20) && isDigits(qual.substr(dot + 1), 20);
}

// A genotype of one or two alleles among 0, 1 and "."; heterozygous as
// heterozygousIn has it: two called alleles that differ.
bool readPlainGenotype(std::string_view gt, bool& heterozygous) {
  auto allele = [](char c) { return c == '0' || c == '1' || c == '.'; };
  if (gt.size() == 1 && allele(gt[0])) {
    heterozygous = false;
    return true;
  }
  if (gt.size() != 3 || !allele(gt[0]) || (gt[1] != '|' && gt[1] != '/') || !allele(gt[2])) return false;
  heterozygous = gt[0] != '.' && gt[2] != '.' && gt[0] != gt[2];
  return true;
}

// Reads a line of the plain shape (see queryRecords) into `record`; false
// for any other line, which is htslib's to parse.
bool readPlainLine(const PlainShape& shape, std::string_view line, VariantRecord& record) {
  std::string_view rest = line, chrom, pos, id, ref, alt, qual, filter, info, format;
  bool more = true;
  if (!nextColumn(rest, more, chrom) || chrom != shape.contig) return false;
  // No leading zero: the index reads such a POS in another base than the parser.
  if (!nextColumn(rest, more, pos) || !isDigits(pos, 10) || pos[0] == '0') return false;
  int64_t position = 0;
  for (char digit : pos) position = 10 * position + (digit - '0');
  if (position < 1 || position > INT32_MAX) return false;
  if (!nextColumn(rest, more, id) || (id != "." && !isPlainId(id))) return false;
  if (!nextColumn(rest, more, ref) || !isPlainBase(ref) || !nextColumn(rest, more, alt) || !isPlainBase(alt)) {
    return false;
  }
  if (!nextColumn(rest, more, qual) || !isPlainQual(qual)) return false;
  if (!nextColumn(rest, more, filter) || (filter != "." && filter != "PASS")) return false;
  if (!nextColumn(rest, more, info) || info != ".") return false;
  // Without samples the line ends there.
  if (shape.samples > 0 && (!nextColumn(rest, more, format) || format != "GT")) return false;
  bool first = false, selected = shape.selected < 0;
  for (int sample = 0; sample < shape.samples; ++sample) {
    std::string_view gt;
    bool heterozygous = false;
    if (!nextColumn(rest, more, gt) || !readPlainGenotype(gt, heterozygous)) return false;
    if (sample == 0) first = heterozygous;
    if (sample == shape.selected) selected = heterozygous;
  }
  if (more) return false;  // more columns than samples
  record.parsed = nullptr;
  record.pos0 = position - 1;
  record.ref[0] = ref[0];
  record.alt[0] = alt[0];
  record.heterozygousFirst = first;
  record.kept = selected;
  return true;
}

void readWholeFile(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  BGZF* stream = hts_get_bgzfp(file.reader.get());  // null for plain text
  int result;
  if (isVcfText(file)) {
    // Line by line rather than through bcf_read, so that each line can be
    // checked before the parser splits it.
    kstring_t line = KS_INITIALIZE;
    std::unique_ptr<kstring_t, KstringFreer> lineOwner(&line);
    while ((result = hts_getline(file.reader.get(), KS_SEP_LINE, &line)) >= 0) {
      if (parseTextLine(file, line, stream, region)) visitUnpacked(file, visit);
    }
  } else {
    while ((result = bcf_read(file.reader.get(), file.header.get(), file.record.get())) >= 0) {
      visitUnpacked(file, visit);
    }
  }
  if (file.record->errcode > 1) {
    kstring_t text = KS_INITIALIZE;
    std::unique_ptr<kstring_t, KstringFreer> owner(&text);
    vcf_format(file.header.get(), file.record.get(), &text);
    // Two lines: the error code, then the record it came with.
    fail(2, errcodeWarning(file.record->errcode) + "last read variant:" + std::string(ks_str(&text), ks_len(&text)));
  }
  // A failed read (below -1) ends the stream too early even when the
  // record's errcode is clean; the chromosome must not look complete.
  if (result < -1 || streamFailed(stream)) failOnReadError(file, region);
}

struct ParsedRegion {
  std::string contig;
  int beg = 0;
  int end = 0;
};

// The contig and range of a region text, looked up with `idOf` (the
// header's contigs for a BCF, the tabix index's names for VCF text):
//   - the whole text when it is a contig's exact name, so that a name with
//     ':' in it (HLA alleles, "chrUn:..." scaffolds) is that contig;
//   - "{name}" or "{name}:beg-end": the name between the braces;
//   - else the text before the first ':', and the range after the last.
template <typename IdOf>
ParsedRegion parseRegion(std::string_view region, const IdOf& idOf) {
  ParsedRegion parsed;
  std::string text(region);
  if (idOf(text) >= 0) {
    parsed.contig = text;
    hts_parse_reg("", &parsed.beg, &parsed.end);  // the whole contig
    return parsed;
  }
  const size_t close = text.find('}');
  if (text.starts_with("{") && close != std::string::npos &&
      (close + 1 == text.size() || text[close + 1] == ':')) {
    parsed.contig = text.substr(1, close - 1);
    const std::string range = close + 1 == text.size() ? "" : text.substr(close + 1);
    hts_parse_reg(range.c_str(), &parsed.beg, &parsed.end);
    return parsed;
  }
  parsed.contig = text.substr(0, text.find(':'));
  hts_parse_reg(text.c_str(), &parsed.beg, &parsed.end);
  return parsed;
}

// An indexed query reads and parses up to kRecordsAhead records before it
// visits the first of them. Parsing runs through more code than the
// instruction cache holds beside the read pass and the counting, so going
// one record at a time would load the code of each side again for every
// SNP. What ends a run early (the end of the region, a read failure, a line
// that does not parse) is acted on after the visits of the records before
// it, as it would be one record at a time.
constexpr size_t kRecordsAhead = 128;

struct RecordRun {
  size_t count = 0;        // records parsed into file.parsed
  int result = 1;          // the reader's last result: <= 0 ended the stream
  bool badLine = false;    // the line after the records does not parse
  bool splitByParser = false;  // ... and the parser refused it, splitting it in place
  std::string text;        // that line
  bool lastFailed = false;  // the last read or parse went into file.parsed[count] and gave no record
};

void prepareRecordRun(VariantFile& file) {
  if (!file.parsed.empty()) return;
  file.plain.resize(kRecordsAhead);
  file.parsed.resize(kRecordsAhead);
  for (BcfRecord& record : file.parsed) {
    record.reset(bcf_init());
    if (!record) fail(1, "couldn't open: vcff");
  }
}

// Visits the records of the run in file order and acts on what ended the
// run; false once the stream has ended. The record buffer is then the one
// that the last read or parse went into, as if every record had been read
// into one buffer: the end-of-stream check and the error reports read its
// errcode.
template <typename VisitSlot>
bool visitRecordRun(VariantFile& file, RecordRun& run, BGZF* stream, std::string_view region,
                    const VisitSlot& visitSlot) {
  for (size_t i = 0; i < run.count; ++i) visitSlot(i);
  if (run.lastFailed) {
    std::swap(file.record, file.parsed[run.count]);
  } else if (run.count > 0) {
    std::swap(file.record, file.parsed[run.count - 1]);
  }
  if (streamFailed(stream)) failOnReadError(file, region);
  if (run.badLine) failOnBadLine(file, run.text, run.splitByParser);
  if (run.result < -1) failOnReadError(file, region);
  return run.result > 0;
}

// What an indexed BCF query checks of each record as it is read: htslib's
// own reader of iterated records checks nothing, and a record whose contig
// id or position was damaged, the index kept, ends the query as if the
// contig ended there (the iterator stops at a record of another contig),
// so the chromosome would be cut short without a word.
struct RecordCheck {
  const VariantFile* file;
  int tid;
  std::string* damage;  // set to what is wrong with the record
  hts_pos_t lastPos = -1;
};

int checkedBcfRecord(BGZF* stream, void* data, void* record, int* tid, hts_pos_t* beg, hts_pos_t* end) {
  const int result = bcf_readrec(stream, nullptr, record, tid, beg, end);
  if (result < 0) return result;
  auto& check = *static_cast<RecordCheck*>(data);
  auto* rec = static_cast<bcf1_t*>(record);
  const bcf_hdr_t* header = check.file->header.get();
  const char* query = bcf_hdr_id2name(header, check.tid);  // for the reports only
  if (rec->rid < 0 || rec->rid >= header->n[BCF_DT_CTG]) {
    rec->errcode |= BCF_ERR_CTG_INVALID;
    *check.damage = "a record among those of " + std::string(query) + " has contig id " + std::to_string(rec->rid) +
                    ", which the header does not define";
    return -2;
  }
  if (rec->rid != check.tid) {
    *check.damage = "a record of " + std::string(bcf_hdr_id2name(header, rec->rid)) + " stands among those of " +
                    std::string(query) + ": the file is not sorted as its index says";
    return -2;
  }
  // BCF keeps POS in 32 bits, which htslib reads without their sign: a
  // negative position comes back beyond 2^31 and would end the query.
  if (rec->pos < 0 || rec->pos > INT32_MAX) {
    *check.damage =
        "a record of " + std::string(query) + " has the position " + std::to_string(static_cast<int32_t>(rec->pos) + 1);
    return -2;
  }
  if (rec->pos < check.lastPos) {
    *check.damage = "the record at " + std::string(query) + ":" + std::to_string(rec->pos + 1) + " comes after one at " +
                    std::to_string(check.lastPos + 1) + ": the file is not sorted as its index says";
    return -2;
  }
  check.lastPos = rec->pos;
  return result;
}

RecordRun readBcfRun(VariantFile& file, hts_itr_t* itr, BGZF* stream, RecordCheck* check) {
  prepareRecordRun(file);
  RecordRun run;
  while (run.count < kRecordsAhead) {
    bcf1_t* record = file.parsed[run.count].get();
    // The end of the file leaves the buffer as it was, which in one buffer
    // would be the record before.
    record->errcode = run.count > 0 ? file.parsed[run.count - 1]->errcode : file.record->errcode;
    int result = hts_itr_next(stream, itr, record, check);
    if (result < 0) {
      run.result = result;
      run.lastFailed = true;
      break;
    }
    bcf_unpack(record, BCF_UN_FLT);
    ++run.count;
  }
  return run;
}

RecordRun readTextRun(VariantFile& file, hts_itr_t* itr, kstring_t& line, BGZF* stream, const PlainShape* shape) {
  prepareRecordRun(file);
  RecordRun run;
  while (run.count < kRecordsAhead) {
    run.result = hts_itr_next(stream, itr, &line, file.tabixIndex.get());
    if (run.result <= 0 || streamFailed(stream)) break;
    std::string_view text(line.s, line.l);
    bcf1_t* record = file.parsed[run.count].get();
    file.plain[run.count].parsed = record;
    if (shape != nullptr && readPlainLine(*shape, text, file.plain[run.count])) {
      record->errcode = 0;  // as htslib's parser leaves it after such a line
      ++run.count;
      continue;
    }
    LineParse parsed = parseLine(file, line, record);
    if (parsed == LineParse::kEmpty) continue;
    if (parsed != LineParse::kRecord) {
      run.badLine = true;
      run.lastFailed = parsed == LineParse::kParserRefused;
      run.splitByParser = run.lastFailed;
      run.text.assign(text);  // as the parser left it, split in place
      break;
    }
    bcf_unpack(record, BCF_UN_FLT);
    ++run.count;
  }
  return run;
}

void readCsiQuery(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  if (!file.csiIndex) {
    file.csiIndex.reset(hts_idx_load(file.path.c_str(), HTS_FMT_CSI));
    if (!file.csiIndex) failNoIndex(file);
  }
  const auto idOf = [&](const std::string& name) { return bcf_hdr_name2id(file.header.get(), name.c_str()); };
  ParsedRegion parsed = parseRegion(region, idOf);
  int id = idOf(parsed.contig);
  HtsIterator itr(id < 0 ? nullptr
                         : hts_itr_query(file.csiIndex.get(), id, parsed.beg, parsed.end, checkedBcfRecord));
  if (!itr) return warnOnErrcode(file);
  BGZF* stream = hts_get_bgzfp(file.reader.get());
  file.damage.clear();
  RecordCheck check{&file, id, &file.damage};
  for (;;) {
    RecordRun run = readBcfRun(file, itr.get(), stream, &check);
    if (!visitRecordRun(file, run, stream, region, [&](size_t i) { visit(*file.parsed[i]); })) break;
  }
  itr.reset();
  warnOnErrcode(file);
}

// With `records`, lines of the plain shape are read without htslib's
// parser and every record goes to it; else every record goes to `visit`.
void readTabixQuery(VariantFile& file, std::string_view region, const SnpVisitor& visit,
                    const RecordVisitor* records = nullptr) {
  if (!file.tabixIndex) {
    file.tabixIndex.reset(tbx_index_load(file.path.c_str()));
    if (!file.tabixIndex) failNoIndex(file);
  }
  const auto idOf = [&](const std::string& name) { return tbx_name2id(file.tabixIndex.get(), name.c_str()); };
  ParsedRegion parsed = parseRegion(region, idOf);
  int id = idOf(parsed.contig);
  HtsIterator itr(id < 0 ? nullptr
                         : hts_itr_query(file.tabixIndex->idx, id, parsed.beg, parsed.end, tbx_readrec));
  if (!itr) return warnOnErrcode(file);
  kstring_t line = KS_INITIALIZE;
  std::unique_ptr<kstring_t, KstringFreer> lineOwner(&line);
  BGZF* stream = hts_get_bgzfp(file.reader.get());
  const std::optional<PlainShape> shape = records != nullptr ? plainShape(file, parsed.contig) : std::nullopt;
  auto visitSlot = [&](size_t i) {
    VariantRecord& record = file.plain[i];
    if (record.parsed != nullptr) record.pos0 = record.parsed->pos;
    if (records != nullptr) {
      (*records)(record);
    } else {
      visit(*file.parsed[i]);
    }
  };
  for (;;) {
    RecordRun run = readTextRun(file, itr.get(), line, stream, shape ? &*shape : nullptr);
    if (!visitRecordRun(file, run, stream, region, visitSlot)) break;
  }
  itr.reset();
  warnOnErrcode(file);
}

}  // namespace

std::string errcodeWarning(int errcode) { return "hapsweep: " + std::string(kTag) + "bcf_read error: " + std::to_string(errcode) + "\n"; }

VariantFile openVariantFile(const std::string& path, int threads, htsThreadPool* pool) {
  VariantFile file;
  file.path = path;
  errno = 0;
  file.reader.reset(hts_open(path.c_str(), "r"));
  if (!file.reader) {
    int err = errno != 0 ? errno : EIO;
    fail(1, std::string(kTag) + "error opening file: " + path + ". " + std::strerror(err) + "; couldn't open: vcff");
  }
  // Looked for before the threads start (see openAlignmentFile).
  const int endMarker = hts_check_EOF(file.reader.get());
  if (setDecompression(file.reader.get(), threads, pool) != 0) {
    fail(1, std::string(kTag) + "error setting number of threads: " + std::to_string(threads));
  }
  // A BGZF file cut at a block boundary reads like a shorter, complete
  // file; only its missing end-of-file marker shows that data is lost.
  if (endMarker <= 0) fail(1, std::string(kTag) + "invalid bgzf file: " + path);
  auto format = hts_get_format(file.reader.get())->format;
  // htslib detects xz, bzip2 and zstd, but its line reader aborts the
  // process on any compression but gzip and BGZF.
  auto compression = hts_get_format(file.reader.get())->compression;
  if (compression != no_compression && compression != gzip && compression != bgzf) {
    fail(1, std::string(kTag) + "failed to read the VCF header of " + path +
                 ": compressed, but not with gzip or bgzip");
  }
  if (format != vcf && format != bcf) {
    fail(1, std::string(kTag) + "failed to read the VCF header of " + path + ": not a VCF or BCF file");
  }
  clearHtslibReason();
  file.header.reset(bcf_hdr_read(file.reader.get()));
  if (!file.header) {
    std::string reason = withHtslibReason();
    // With threads, htslib's reason depends on which thread inflated the
    // damaged block: the header is read once more without them for it.
    if (threads != 0 || pool != nullptr) {
      file.reader.reset();  // its threads' later reports would mix in
      clearHtslibReason();
      HtsFile plain(hts_open(path.c_str(), "r"));
      if (plain) {
        BcfHeader again(bcf_hdr_read(plain.get()));
        if (!again) reason = withHtslibReason();
      }
    }
    fail(1, std::string(kTag) + "failed to read the VCF header of " + path + reason);
  }
  file.threaded = threads != 0 || pool != nullptr;
  file.record.reset(bcf_init());
  if (!file.record) fail(1, "couldn't open: vcff");
  return file;
}

std::optional<VariantFile> reopenVariantFile(const VariantFile& opened, htsThreadPool* pool) {
  VariantFile file;
  file.path = opened.path;
  file.reader.reset(hts_open(file.path.c_str(), "r"));
  if (!file.reader || setDecompression(file.reader.get(), 0, pool) != 0) return std::nullopt;
  file.threaded = pool != nullptr;
  file.header.reset(bcf_hdr_read(file.reader.get()));
  file.record.reset(bcf_init());
  if (!file.header || !file.record) return std::nullopt;
  file.sampleIndex = opened.sampleIndex;
  return file;
}

std::vector<std::string> sampleNames(const VariantFile& file) {
  std::vector<std::string> names;
  const bcf_hdr_t* header = file.header.get();
  for (int i = 0; i < bcf_hdr_nsamples(header); ++i) names.emplace_back(header->samples[i]);
  return names;
}

void selectSample(VariantFile& file, const std::string& name) {
  const int index = bcf_hdr_id2int(file.header.get(), BCF_DT_SAMPLE, name.c_str());
  if (index >= 0) {
    file.sampleIndex = index;
    return;
  }
  const std::vector<std::string> names = sampleNames(file);
  std::string list;
  for (size_t i = 0; i < names.size() && i < 10; ++i) list += (i > 0 ? ", " : "") + escapeControlBytes(names[i]);
  if (names.size() > 10) list += ", ... (" + std::to_string(names.size()) + " in all)";
  fail(1, std::string(kTag) + "--sample " + escapeControlBytes(name) + ": " + file.path +
              (names.empty() ? " has no sample columns: run without --sample"
                             : " has no such sample; its samples: " + list));
}

bool keptForSample(VariantFile& file, const bcf1_t& record) {
  return file.sampleIndex < 0 || heterozygousIn(file, record, file.sampleIndex);
}

bool heterozygousIn(VariantFile& file, const bcf1_t& record, int sampleIndex) {
  // htslib's accessors take the record as changeable: they unpack it in place.
  bcf1_t* rec = const_cast<bcf1_t*>(&record);
  int32_t* values = file.genotypes.release();
  const int count = bcf_get_genotypes(file.header.get(), rec, &values, &file.genotypeCapacity);
  file.genotypes.reset(values);
  const int samples = bcf_hdr_nsamples(file.header.get());
  if (count <= 0 || samples <= 0) return false;
  const int ploidy = count / samples;
  if (sampleIndex >= samples) return false;
  const int32_t* gt = values + static_cast<size_t>(sampleIndex) * ploidy;
  int called = 0;
  int alleles[2] = {-1, -1};
  for (int i = 0; i < ploidy && gt[i] != bcf_int32_vector_end; ++i) {
    if (bcf_gt_is_missing(gt[i])) return false;
    if (called < 2) alleles[called] = bcf_gt_allele(gt[i]);
    ++called;
  }
  return called == 2 && alleles[0] != alleles[1];
}

bool keptForSample(VariantFile& file, const VariantRecord& record) {
  return record.parsed != nullptr ? keptForSample(file, *record.parsed) : record.kept;
}

bool heterozygousInFirst(VariantFile& file, const VariantRecord& record) {
  return record.parsed != nullptr ? heterozygousIn(file, *record.parsed, 0) : record.heterozygousFirst;
}

void queryRecords(VariantFile& file, std::string_view region, const RecordVisitor& visit) {
  const SnpVisitor parsed = [&](const bcf1_t& record) {
    VariantRecord view;
    view.parsed = &record;
    view.pos0 = record.pos;
    visit(view);
  };
  clearHtslibReason();
  if (region == "*" || region == "-3") return readWholeFile(file, region, parsed);
  if (isVcfText(file)) return readTabixQuery(file, region, parsed, &visit);
  readCsiQuery(file, region, parsed);
}

void querySnps(VariantFile& file, std::string_view region, const SnpVisitor& visit) {
  clearHtslibReason();
  if (region == "*" || region == "-3") return readWholeFile(file, region, visit);
  if (isVcfText(file)) return readTabixQuery(file, region, visit);
  readCsiQuery(file, region, visit);
}

void closeVariantFile(VariantFile& file) {
  if (file.path == "-" || file.path == "/dev/stdout") std::fflush(stdout);
  clearHtslibReason();
  if (file.reader && hts_close(file.reader.release()) != 0) {
    fail(1, std::string(kTag) + "error closing '" + file.path + "'" + withHtslibReason());
  }
}

}  // namespace hapsweep
