#include "phase/phased_vcf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/address_space.hpp"
#include "common/failure.hpp"
#include "common/parallel_for.hpp"
#include "inputs/hts_handles.hpp"

namespace hapsweep {
namespace {

// An htslib-grown buffer of int32 values, freed once.
struct Int32Buffer {
  int32_t* values = nullptr;
  int capacity = 0;
  Int32Buffer() = default;
  Int32Buffer(const Int32Buffer&) = delete;
  Int32Buffer& operator=(const Int32Buffer&) = delete;
  ~Int32Buffer() { std::free(values); }
};

struct OutputVcf {
  HtsFile file;
  BcfHeader header;
  VcfTarget target;
};

std::string recordPlace(const bcf_hdr_t* header, const bcf1_t* record) {
  return std::string(bcf_seqname_safe(header, record)) + ":" + std::to_string(record->pos + 1);
}

// The output header: the input's with one sample, the fields written and
// the lines that say what made the file.
BcfHeader phasedHeader(const bcf_hdr_t* input, const PhasedVcfRequest& request, std::vector<int>& sampleMap,
                       bool& addSample) {
  const int samples = bcf_hdr_nsamples(input);
  BcfHeader header;
  addSample = samples == 0;
  if (addSample) {
    header.reset(bcf_hdr_dup(input));
    if (!header || bcf_hdr_add_sample(header.get(), request.sample.value_or("donor").c_str()) < 0) {
      fail(1, request.vcf + ": cannot add the donor's sample column");
    }
  } else {
    int index = 0;
    if (request.sample) {
      index = bcf_hdr_id2int(input, BCF_DT_SAMPLE, request.sample->c_str());
      if (index < 0) fail(1, request.vcf + ": no sample named '" + *request.sample + "'");
    } else if (samples > 1) {
      fail(1, request.vcf + ": " + std::to_string(samples) + " samples; name the donor with --sample");
    }
    char* name = input->samples[index];
    sampleMap.assign(1, 0);
    header.reset(bcf_hdr_subset(input, 1, &name, sampleMap.data()));
    if (!header) fail(1, request.vcf + ": cannot copy the header");
  }
  const auto requireFormat = [&](const char* key, int type, const char* line) {
    const int id = bcf_hdr_id2int(header.get(), BCF_DT_ID, key);
    if (id >= 0 && bcf_hdr_idinfo_exists(header.get(), BCF_HL_FMT, id)) {
      if (bcf_hdr_id2type(header.get(), BCF_HL_FMT, id) != static_cast<uint32_t>(type)) {
        fail(1, request.vcf + ": the header defines FORMAT/" + key + " with another type");
      }
      return;
    }
    if (bcf_hdr_append(header.get(), line) != 0) fail(1, request.vcf + ": cannot extend the header");
  };
  requireFormat("GT", BCF_HT_STR, "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
  requireFormat("PS", BCF_HT_INT, "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">");
  std::string command = request.commandLine;
  for (char& c : command) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::string version = "##hapsweep-phaseVersion=" + request.version;
  if (bcf_hdr_append(header.get(), version.c_str()) != 0 ||
      bcf_hdr_append(header.get(), ("##hapsweep-phaseCommand=" + command).c_str()) != 0 ||
      bcf_hdr_sync(header.get()) != 0) {
    fail(1, request.vcf + ": cannot extend the header");
  }
  return header;
}

// The reason of a failed write: the system's. A write that failed on one
// of htslib's compression threads leaves errno on that thread; then one
// more byte appended to the file (a temporary, removed with the failed
// run) asks the system again.
std::string writeReason(const std::string& path) {
  if (errno != 0) return std::strerror(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t wrote = ::write(fd, "\n", 1);
    const int err = errno;
    ::close(fd);
    if (wrote < 0) return std::strerror(err);
  }
  return "htslib gave no reason";
}

[[noreturn]] void failWrite(const VcfTarget& target) {
  fail(1, target.name + ": write failed: " + writeReason(target.path));
}

OutputVcf openOutput(const VcfTarget& target, BcfHeader header, int threads) {
  errno = 0;
  OutputVcf out{HtsFile(hts_open(target.path.c_str(), "wz")), std::move(header), target};
  if (!out.file && errno == ENOMEM) fail(1, "out of memory");
  if (!out.file) fail(1, target.name + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  // Without threads the file is the same, byte for byte, only slower made.
  if (threadsThatFit(threads) > 0) hts_set_threads(out.file.get(), threadsThatFit(threads));
  errno = 0;
  if (bcf_hdr_write(out.file.get(), out.header.get()) != 0) failWrite(target);
  return out;
}

void writeRecord(OutputVcf& out, bcf1_t* record) {
  errno = 0;
  if (bcf_write(out.file.get(), out.header.get(), record) != 0) failWrite(out.target);
}

// Closes the file: its last block and end-of-file marker written and checked.
void closeOutput(OutputVcf& out) {
  errno = 0;
  if (hts_close(out.file.release()) != 0) failWrite(out.target);
}

void indexOutput(const VcfTarget& target, int threads) {
  errno = 0;
  const int built = tbx_index_build3(target.path.c_str(), target.indexPath.c_str(), 0, threadsThatFit(threads),
                                     &tbx_conf_vcf);
  if (built != 0) {
    fail(1, target.name + ": cannot write its tabix index " + target.indexName + ": " + writeReason(target.indexPath));
  }
}

void setPhasedGenotype(OutputVcf& out, bcf1_t* record, bool hap1Alt, int64_t block) {
  int32_t gt[2] = {bcf_gt_unphased(hap1Alt ? 1 : 0), bcf_gt_phased(hap1Alt ? 0 : 1)};
  int32_t ps = static_cast<int32_t>(block);
  if (bcf_update_genotypes(out.header.get(), record, gt, 2) != 0 ||
      bcf_update_format_int32(out.header.get(), record, "PS", &ps, 1) != 0) {
    fail(1, out.target.name + ": cannot set the genotype at " + recordPlace(out.header.get(), record));
  }
}

// The record's own genotype without its phase, or 0/1 where it has none.
void setUnphasedGenotype(OutputVcf& out, bcf1_t* record, Int32Buffer& buffer) {
  int count = bcf_get_genotypes(out.header.get(), record, &buffer.values, &buffer.capacity);
  if (count > 0) {
    for (int i = 0; i < count; ++i) {
      if (buffer.values[i] != bcf_int32_vector_end) buffer.values[i] &= ~1;
    }
  } else {
    if (buffer.capacity < 2) {
      void* grown = std::realloc(buffer.values, 2 * sizeof(int32_t));
      if (grown == nullptr) fail(1, "out of memory");
      buffer.values = static_cast<int32_t*>(grown);
      buffer.capacity = 2;
    }
    buffer.values[0] = bcf_gt_unphased(0);
    buffer.values[1] = bcf_gt_unphased(1);
    count = 2;
  }
  if (bcf_update_genotypes(out.header.get(), record, buffer.values, count) != 0 ||
      bcf_update_format_int32(out.header.get(), record, "PS", nullptr, 0) != 0) {
    fail(1, out.target.name + ": cannot set the genotype at " + recordPlace(out.header.get(), record));
  }
}

// The oriented record: haplotype 1's allele as REF, the site's ID, QUAL
// and FILTER, and the phased genotype.
void writeOrientedRecord(OutputVcf& out, const bcf1_t* record, bool hap1Alt, int64_t block, bcf1_t* oriented) {
  bcf_clear(oriented);
  oriented->rid = record->rid;
  oriented->pos = record->pos;
  std::memcpy(&oriented->qual, &record->qual, sizeof record->qual);
  const char* alleles[2] = {record->d.allele[hap1Alt ? 1 : 0], record->d.allele[hap1Alt ? 0 : 1]};
  oriented->n_sample = 1;
  if (bcf_update_id(out.header.get(), oriented, record->d.id) != 0 ||
      bcf_update_alleles(out.header.get(), oriented, alleles, 2) != 0 ||
      bcf_update_filter(out.header.get(), oriented, record->d.flt, record->d.n_flt) != 0) {
    fail(1, out.target.name + ": cannot build the record at " + recordPlace(out.header.get(), record));
  }
  setPhasedGenotype(out, oriented, false, block);
  writeRecord(out, oriented);
}

// Where each phase stands in its rows while the VCF streams; `phase` is
// asked for when the chromosome's first record comes.
struct RowCursor {
  size_t index;
  const ChromosomePhase* phase = nullptr;
  size_t next = 0;
};

[[noreturn]] void failUnmatchedRow(const PhasedVcfRequest& request, const RowCursor& cursor) {
  const RowPhase& row = cursor.phase->rows[cursor.next];
  fail(1, request.runPrefix + cursor.phase->chrom + "_snpAnnot.txt: row " + std::to_string(cursor.next + 1) + " (" +
              cursor.phase->chrom + ":" + std::to_string(row.pos) + " " + row.ref + ">" + row.alt +
              ") has no matching record in " + request.vcf + "; was the run made on this VCF?");
}

// The row of the cursor's phase that this record is, or nothing.
const RowPhase* matchRow(const PhasedVcfRequest& request, RowCursor& cursor, const bcf1_t* record) {
  const std::vector<RowPhase>& rows = cursor.phase->rows;
  if (cursor.next >= rows.size()) return nullptr;
  const RowPhase& row = rows[cursor.next];
  const int64_t pos = record->pos + 1;
  if (pos > row.pos) failUnmatchedRow(request, cursor);
  if (pos < row.pos || record->n_allele != 2 || record->d.allele[0][0] != row.ref ||
      record->d.allele[1][0] != row.alt) {
    return nullptr;
  }
  ++cursor.next;
  return &row;
}

struct VcfInput {
  HtsFile file;
  BcfHeader header;
};

VcfInput openInput(const PhasedVcfRequest& request) {
  VcfInput input{HtsFile(hts_open(request.vcf.c_str(), "r")), nullptr};
  if (!input.file) fail(1, request.vcf + ": cannot open");
  // Threads that cannot start leave the reading to this one.
  if (threadsThatFit(request.threads) > 0) hts_set_threads(input.file.get(), threadsThatFit(request.threads));
  input.header.reset(bcf_hdr_read(input.file.get()));
  if (!input.header) fail(1, request.vcf + ": cannot read the VCF header");
  return input;
}

// Header lines that htslib added to the input while reading (for a key or
// contig its header does not declare), and the output's ids of every input
// id once there are such lines.
struct HeaderGrowth {
  int knownLines;
  std::vector<int> idOf, contigOf;  // input id -> output id
  bool remap;
};

// The lines htslib added to the input header since the last call, added to
// the outputs' headers too, so their records can name the new keys. The
// output VCFs' headers are written already: as in the input, the new keys
// stay undeclared there.
void adoptNewLines(const bcf_hdr_t* input, OutputVcf& phased, OutputVcf* oriented, HeaderGrowth& growth) {
  for (int i = growth.knownLines; i < input->nhrec; ++i) {
    for (OutputVcf* out : {&phased, oriented}) {
      if (out == nullptr) continue;
      bcf_hrec_t* copy = bcf_hrec_dup(input->hrec[i]);
      if (copy == nullptr || bcf_hdr_add_hrec(out->header.get(), copy) < 0 || bcf_hdr_sync(out->header.get()) != 0) {
        fail(1, "out of memory");
      }
    }
  }
  growth.knownLines = input->nhrec;
  const auto mapOf = [&](int type, std::vector<int>& map) {
    map.assign(static_cast<size_t>(input->n[type]), -1);
    for (int id = 0; id < input->n[type]; ++id) {
      map[static_cast<size_t>(id)] = bcf_hdr_id2int(phased.header.get(), type, input->id[type][id].key);
      growth.remap = growth.remap || map[static_cast<size_t>(id)] != id;
    }
  };
  mapOf(BCF_DT_ID, growth.idOf);
  mapOf(BCF_DT_CTG, growth.contigOf);
}

// The record's contig, FILTER, INFO and FORMAT ids as the output header has them.
void remapIds(const HeaderGrowth& growth, bcf1_t* rec) {
  const auto id = [](const std::vector<int>& map, int value) {
    return value >= 0 && static_cast<size_t>(value) < map.size() ? map[static_cast<size_t>(value)] : value;
  };
  rec->rid = id(growth.contigOf, rec->rid);
  for (int i = 0; i < rec->d.n_flt; ++i) rec->d.flt[i] = id(growth.idOf, rec->d.flt[i]);
  for (uint32_t i = 0; i < rec->n_info; ++i) rec->d.info[i].key = id(growth.idOf, rec->d.info[i].key);
  for (uint32_t i = 0; i < rec->n_fmt; ++i) rec->d.fmt[i].id = id(growth.idOf, rec->d.fmt[i].id);
  rec->d.shared_dirty |= BCF1_DIRTY_ID | BCF1_DIRTY_FLT | BCF1_DIRTY_INF;
  rec->d.indiv_dirty = 1;
}

}  // namespace

void checkVcfInput(const PhasedVcfRequest& request) {
  const VcfInput input = openInput(request);
  std::vector<int> sampleMap;
  bool addSample = false;
  phasedHeader(input.header.get(), request, sampleMap, addSample);
}

PhasedVcfCounts writePhasedVcfs(const PhasedVcfRequest& request, const std::vector<std::string>& chroms,
                                const PhaseOf& phaseOf) {
  VcfInput opened = openInput(request);
  htsFile* input = opened.file.get();
  BcfHeader& inputHeader = opened.header;

  std::vector<int> sampleMap;
  bool addSample = false;
  BcfHeader header = phasedHeader(inputHeader.get(), request, sampleMap, addSample);
  std::optional<OutputVcf> oriented;
  if (request.oriented) {
    BcfHeader orientedHeader(bcf_hdr_dup(header.get()));
    if (!orientedHeader ||
        bcf_hdr_append(orientedHeader.get(),
                       "##hapsweep-phaseOriented=REF is the allele of haplotype 1 and ALT that of haplotype 2 at "
                       "every record; REF no longer follows the reference genome") != 0 ||
        bcf_hdr_sync(orientedHeader.get()) != 0) {
      fail(1, request.vcf + ": cannot copy the header");
    }
    oriented = openOutput(*request.oriented, std::move(orientedHeader), request.threads);
  }
  OutputVcf phased = openOutput(request.phased, std::move(header), request.threads);

  std::unordered_map<std::string, RowCursor> cursors;
  for (size_t i = 0; i < chroms.size(); ++i) cursors.emplace(chroms[i], RowCursor{i});
  HeaderGrowth growth{inputHeader->nhrec, {}, {}, false};
  BcfRecord record(bcf_init()), orientedRecord(bcf_init());
  if (!record || !orientedRecord) fail(1, "out of memory");
  Int32Buffer genotypes;
  PhasedVcfCounts counts;
  int lastRid = -1;
  RowCursor* cursor = nullptr;
  int status;
  while ((status = bcf_read(input, inputHeader.get(), record.get())) == 0) {
    bcf1_t* rec = record.get();
    // A key or contig the header does not declare is added to it by htslib,
    // as hapsweep reads it; only other errors are damage.
    if ((rec->errcode & ~(BCF_ERR_CTG_UNDEF | BCF_ERR_TAG_UNDEF)) != 0) {
      fail(1, request.vcf + ": the record at " + recordPlace(inputHeader.get(), rec) + " is damaged");
    }
    if (inputHeader->nhrec != growth.knownLines) {
      adoptNewLines(inputHeader.get(), phased, oriented ? &*oriented : nullptr, growth);
    }
    if (!addSample && bcf_subset(phased.header.get(), rec, 1, sampleMap.data()) != 0) {
      fail(1, request.vcf + ": cannot select the donor's sample at " + recordPlace(inputHeader.get(), rec));
    }
    if (bcf_unpack(rec, BCF_UN_ALL) != 0) {
      fail(1, request.vcf + ": the record at " + recordPlace(inputHeader.get(), rec) + " is damaged");
    }
    if (growth.remap) remapIds(growth, rec);
    if (addSample) rec->n_sample = 1;
    if (rec->rid != lastRid) {
      const auto found = cursors.find(bcf_seqname_safe(phased.header.get(), rec));
      cursor = found == cursors.end() ? nullptr : &found->second;
      if (cursor && !cursor->phase) cursor->phase = &phaseOf(cursor->index);
      lastRid = rec->rid;
    }
    const RowPhase* row = cursor ? matchRow(request, *cursor, rec) : nullptr;
    ++counts.records;
    if (row != nullptr && row->phased) {
      ++counts.phasedRecords;
      setPhasedGenotype(phased, rec, row->hap1Alt, row->block);
      if (oriented) writeOrientedRecord(*oriented, rec, row->hap1Alt, row->block, orientedRecord.get());
    } else {
      setUnphasedGenotype(phased, rec, genotypes);
    }
    writeRecord(phased, rec);
  }
  if (status < -1) fail(1, request.vcf + ": cannot read the record after " + std::to_string(counts.records) + " records");
  for (const std::string& chrom : chroms) {
    RowCursor& rest = cursors.at(chrom);
    if (!rest.phase) rest.phase = &phaseOf(rest.index);
    if (rest.next < rest.phase->rows.size()) failUnmatchedRow(request, rest);
  }
  closeOutput(phased);
  std::vector<VcfTarget> targets = {phased.target};
  if (oriented) {
    closeOutput(*oriented);
    targets.push_back(oriented->target);
  }
  parallelFor(targets.size(), targets.size(), [&](size_t i) { indexOutput(targets[i], request.threads); });
  return counts;
}

}  // namespace hapsweep
