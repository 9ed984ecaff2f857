/*
 * Turns a VCF or BCF of several samples into a bgzipped, tabix-indexed SNP panel for one donor.
 * hapsweepPanel parses the words first; a command without settings carries only text and a status,
 * otherwise writePanel makes one pass over the input. A record that passes the filters in turn is
 * written, and one that does not raises a single drop counter. The output has a header of its own,
 * derived from the input's, and grows under temporary names that closeOutput renames once file and
 * index are complete. Errors travel as Failure, and destructors close the handles on the way out.
 */
#include "panel/panel.hpp"

#include <docopt/docopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <htslib/hts.h>
#include <htslib/vcf.h>

#include "common/failure.hpp"
#include "counting/admit_snp.hpp"
#include "inputs/hts_handles.hpp"

namespace hapsweep {
namespace {

// docopt derives the grammar from this text, so its layout matters: two spaces part an option from
// its description, and [default: 0] sets a value. usageSection also depends on the "  Usage:"
// heading and the blank line after that section.
constexpr std::string_view kUsage =
    "Writes the SNP panel of a donor from a VCF or BCF of several samples, for hapsweep: with --parents A,B\n"
    "the panel of their F1 (biallelic SNPs where A and B are both homozygous and differ, REF set to A's allele,\n"
    "ALT to B's, and one sample F1 of genotype 0|1); with --donor S the biallelic SNPs where S is heterozygous,\n"
    "with S's genotype and phase. Writes <out.vcf.gz> bgzipped with its tabix index; the counts kept and\n"
    "dropped by reason go to standard error.\n"
    "\n"
    "  Usage:\n"
    "      hapsweep-panel [options] --parents <A,B> <VCF> <out.vcf.gz>\n"
    "      hapsweep-panel [options] --donor <S> <VCF> <out.vcf.gz>\n"
    "      hapsweep-panel (-h | --help | --version)\n"
    "\n"
    "  Options:\n"
    "      --parents <A,B>     the F1's two inbred parents, as named in the VCF\n"
    "      --donor <S>         the outbred donor, as named in the VCF\n"
    "      --min-qual <q>      keep only records whose QUAL is at least q (default: any, also missing)\n"
    "      --pass-only         keep only records whose FILTER is PASS\n"
    "      -t --threads <n>    compression and decompression threads [default: 0]\n"
    "      -h --help           show this help\n"
    "      --version           show the version\n";

constexpr const char* kProgram = "hapsweep-panel";

using Args = std::map<std::string, docopt::value>;

// docopt stores an option that was not given as an empty value, which isString refuses, so null
// means absent. The pointer leads into `args` and lasts no longer than it.
const std::string* given(const Args& args, const std::string& key) {
  const auto found = args.find(key);
  if (found == args.end() || !found->second.isString()) return nullptr;
  return &found->second.asString();
}

// Leaves `settings` unset, which tells hapsweepPanel to print the texts and end with `status`.
PanelCommand stop(std::string out, std::string err, int status) {
  PanelCommand command;
  command.out = std::move(out);
  command.err = std::move(err);
  command.status = status;
  return command;
}

std::string usageSection() {
  std::string_view section = kUsage.substr(kUsage.find("  Usage:"));
  // The + 1 keeps the line end of the last usage line and leaves out the blank line after it.
  return std::string(section.substr(0, section.find("\n\n") + 1));
}

// htslib allocates the genotype buffer with the C allocator, so it has to go back through free and
// not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The sample's column in the (subset) header, or -1.
int sampleColumn(const bcf_hdr_t* header, const std::string& name) {
  for (int i = 0; i < bcf_hdr_nsamples(header); ++i) {
    if (name == header->samples[i]) return i;
  }
  return -1;
}

// The genotype of one sample at the record: its called alleles, or nothing
// when one of them is missing.
struct Genotype {
  // The default state is what genotypeAt returns for a partly called genotype: ./1 counts as
  // missing as a whole.
  bool missing = true;
  int alleles = 0;  // called alleles
  // Allele numbers as in the VCF, 0 for REF and 1 for the first ALT; -1 where there was no such
  // call.
  int first = -1, second = -1;
  bool allSame = true;  // every called allele is `first`
};

Genotype genotypeAt(const int32_t* gt, int ploidy) {
  Genotype g;
  // Shorter genotypes are padded: beside diploid samples a haploid call 1 is stored as its allele
  // and bcf_int32_vector_end, so the loop ends with one allele. 0/1 gives first 0, second 1 and
  // allSame false.
  for (int i = 0; i < ploidy && gt[i] != bcf_int32_vector_end; ++i) {
    if (bcf_gt_is_missing(gt[i])) return Genotype{};
    const int allele = bcf_gt_allele(gt[i]);
    if (g.alleles == 0) g.first = allele;
    if (g.alleles == 1) g.second = allele;
    if (allele != g.first) g.allSame = false;
    ++g.alleles;
  }
  g.missing = g.alleles == 0;
  return g;
}

// The same rule as hapsweep's --sample: two called alleles that differ.
bool heterozygous(const Genotype& g) { return !g.missing && g.alleles == 2 && g.first != g.second; }
// Every called allele the same, and at least two of them (a haploid call is neither).
bool homozygous(const Genotype& g) { return !g.missing && g.alleles >= 2 && g.allSame; }

struct Input {
  HtsFile file;
  BcfHeader header;
};

Input openInput(const PanelSettings& s) {
  Input in;
  // Cleared so that a value left by an earlier call is not reported as the reason.
  errno = 0;
  in.file.reset(hts_open(s.vcf.c_str(), "r"));
  if (!in.file) fail(1, s.vcf + ": cannot open: " + std::strerror(errno != 0 ? errno : EIO));
  const htsFormat* format = hts_get_format(in.file.get());
  // hts_open also accepts other formats it recognizes, such as BAM, so the detected one is checked
  // before a VCF header is read.
  if (format->format != vcf && format->format != bcf) fail(1, s.vcf + ": not a VCF or BCF file");
  if (s.threads > 0 && hts_set_threads(in.file.get(), static_cast<int>(s.threads)) != 0) {
    fail(1, s.vcf + ": cannot start decompression threads");
  }
  in.header.reset(bcf_hdr_read(in.file.get()));
  if (!in.header) fail(1, s.vcf + ": cannot read the VCF header");
  std::vector<std::string> wanted;
  if (s.donor) wanted = {*s.donor};
  // parsePanelCommand sets both parents together, so a set parentA vouches for parentB.
  if (s.parentA) wanted = {*s.parentA, *s.parentB};
  std::string list;
  for (const std::string& name : wanted) {
    // Looked up while the header still has all its samples, so the message can list up to ten
    // names the file does have.
    if (bcf_hdr_id2int(in.header.get(), BCF_DT_SAMPLE, name.c_str()) < 0) {
      std::string samples;
      for (int i = 0; i < bcf_hdr_nsamples(in.header.get()) && i < 10; ++i) {
        samples += std::string(i > 0 ? ", " : "") + in.header->samples[i];
      }
      if (bcf_hdr_nsamples(in.header.get()) > 10) samples += ", ...";
      fail(1, s.vcf + ": no sample named '" + name + "'" +
                  (samples.empty() ? ": the file has no sample columns" : "; its samples: " + samples));
    }
    // Joined with commas, the form bcf_hdr_set_samples expects; its last argument 0 says that this
    // is a list and not the name of a file.
    list += (list.empty() ? "" : ",") + name;
  }
  // Only the samples asked for are parsed, as bcftools view -s does.
  if (bcf_hdr_set_samples(in.header.get(), list.c_str(), 0) != 0) fail(1, s.vcf + ": cannot select the samples " + list);
  return in;
}

std::string commandLine(const PanelSettings& s) {
  std::string line = kProgram;
  for (const std::string& word : s.words) line += " " + word;
  return line;
}

BcfHeader outputHeader(const PanelSettings& s, const bcf_hdr_t* in) {
  BcfHeader out;
  if (s.donor) {
    out.reset(bcf_hdr_dup(in));
  } else {
    int unused = 0;
    // Zero samples are kept: contigs and filters stay defined, while the parents' columns go, so
    // that F1 becomes the only one.
    out.reset(bcf_hdr_subset(in, 0, nullptr, &unused));
  }
  if (!out) fail(1, s.vcf + ": cannot copy the header");
  std::vector<std::string> lines = {"##hapsweep-panelCommand=" + commandLine(s)};
  if (s.parentA) {
    lines.push_back("##hapsweep-panel=parents " + *s.parentA + "," + *s.parentB + ": REF is " + *s.parentA +
                    "'s allele and ALT " + *s.parentB + "'s; records where " + *s.parentA +
                    " carried the input's ALT have REF and ALT swapped (INFO/SWAPPED)");
    lines.push_back("##INFO=<ID=SWAPPED,Number=0,Type=Flag,Description=\"REF and ALT swapped from the input VCF so "
                    "that REF is " + *s.parentA + "'s allele\">");
    lines.push_back("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">");
  }
  for (const std::string& line : lines) {
    // An existing GT definition is kept. Finding the name is not enough, because INFO, FILTER and
    // FORMAT share one dictionary of names; the last call asks whether GT is defined as a FORMAT.
    const bool defined = line.starts_with("##FORMAT=<ID=GT,") && bcf_hdr_id2int(out.get(), BCF_DT_ID, "GT") >= 0 &&
                         bcf_hdr_idinfo_exists(out.get(), BCF_HL_FMT, bcf_hdr_id2int(out.get(), BCF_DT_ID, "GT"));
    if (defined) continue;
    if (bcf_hdr_append(out.get(), line.c_str()) != 0) fail(1, s.vcf + ": cannot extend the header: " + line);
  }
  if (s.parentA && bcf_hdr_add_sample(out.get(), "F1") != 0) fail(1, s.vcf + ": cannot extend the header");
  // Has to follow the added lines and the added sample: it brings up to date the tables in which
  // writing and the bcf_update calls look up names.
  if (bcf_hdr_sync(out.get()) != 0) fail(1, s.vcf + ": cannot extend the header");
  return out;
}

struct Output {
  HtsFile file;
  BcfHeader header;
  std::string path, indexPath;  // the temporaries
};

Output openOutput(const PanelSettings& s, const bcf_hdr_t* in) {
  Output out;
  // The process id keeps two runs with one output name apart. The temporaries lie beside their
  // final places, so the renames stay within one folder.
  const std::string tag = ".tmp." + std::to_string(::getpid());
  out.path = s.out + tag;
  out.indexPath = s.out + ".tbi" + tag;
  out.header = outputHeader(s, in);
  errno = 0;
  // "wz" writes VCF text in BGZF blocks, which the tabix index needs; plain gzip could not be
  // indexed.
  out.file.reset(hts_open(out.path.c_str(), "wz"));
  if (!out.file) fail(1, s.out + ": cannot create: " + std::strerror(errno != 0 ? errno : EIO));
  if (s.threads > 0 && hts_set_threads(out.file.get(), static_cast<int>(s.threads)) != 0) {
    fail(1, s.out + ": cannot start compression threads");
  }
  if (bcf_hdr_write(out.file.get(), out.header.get()) != 0) fail(1, s.out + ": write failed");
  return out;
}

// The F1's record: the site with REF as A's allele and ALT as B's.
void writeF1Record(Output& out, const bcf_hdr_t* in, bcf1_t* rec, int aAllele, bcf1_t* site, PanelCounts& counts) {
  // The same record serves every call: clearing drops the earlier site's content and keeps its
  // buffers.
  bcf_clear(site);
  // Contig and filter numbers belong to one header, so here and below they are translated by name
  // from the input's header to the output's.
  site->rid = bcf_hdr_name2id(out.header.get(), bcf_hdr_id2name(in, rec->rid));
  site->pos = rec->pos;
  site->qual = rec->qual;
  // With REF C and ALT T, A called 1/1 and B 0/0, aAllele is 1: the alleles become T,C and SWAPPED
  // is set. With A at 0/0 they stay C,T.
  const bool swap = aAllele == 1;
  const std::string alleles = std::string(rec->d.allele[swap ? 1 : 0]) + "," + rec->d.allele[swap ? 0 : 1];
  bool ok = bcf_update_id(out.header.get(), site, rec->d.id) == 0 &&
            bcf_update_alleles_str(out.header.get(), site, alleles.c_str()) == 0;
  // Without filters in the input record FILTER stays ".", as bcf_clear left it.
  if (ok && rec->d.n_flt > 0) {
    std::vector<int> ids;
    for (int i = 0; i < rec->d.n_flt; ++i) {
      ids.push_back(bcf_hdr_id2int(out.header.get(), BCF_DT_ID, bcf_hdr_int2id(in, BCF_DT_ID, rec->d.flt[i])));
    }
    ok = bcf_update_filter(out.header.get(), site, ids.data(), static_cast<int>(ids.size())) == 0;
  }
  if (ok && swap) ok = bcf_update_info_flag(out.header.get(), site, "SWAPPED", nullptr, 1) == 0;
  // This is 0|1: the phase bit of an allele tells how it is joined to the one before it, so the
  // second carries it. After the allele order above, 0 is A's allele and 1 is B's.
  int32_t gt[2] = {bcf_gt_unphased(0), bcf_gt_phased(1)};
  if (ok) ok = bcf_update_genotypes(out.header.get(), site, gt, 2) == 0;
  if (!ok) fail(1, "cannot build the record at " + std::string(bcf_hdr_id2name(in, rec->rid)) + ":" + std::to_string(rec->pos + 1));
  if (bcf_write(out.file.get(), out.header.get(), site) != 0) fail(1, "write failed");
  counts.swapped += swap ? 1 : 0;
}

// FILTER is PASS alone; "." (no filter applied) is not.
bool passes(int passId, const bcf1_t* rec) { return rec->d.n_flt == 1 && rec->d.flt[0] == passId; }

void closeOutput(Output& out, const PanelSettings& s) {
  // The last compressed blocks are written on closing, so the result has to be checked; release
  // keeps the handle from being closed twice. The index is built from the finished file and
  // therefore comes after this.
  if (hts_close(out.file.release()) != 0) fail(1, s.out + ": write failed");
  // The 0 asks for a TBI index; a positive value would make a CSI.
  if (bcf_index_build3(out.path.c_str(), out.indexPath.c_str(), 0, static_cast<int>(s.threads)) != 0) {
    fail(1, s.out + ": cannot write its tabix index");
  }
  if (std::rename(out.path.c_str(), s.out.c_str()) != 0 ||
      std::rename(out.indexPath.c_str(), (s.out + ".tbi").c_str()) != 0) {
    fail(1, s.out + ": cannot rename into place: " + std::strerror(errno));
  }
}

// Removes the temporaries of a panel that was not finished.
struct Temporaries {
  const Output* out;
  bool done = false;
  ~Temporaries() {
    // Removing an index that was not built yet merely fails, and that result is ignored.
    if (done || out == nullptr) return;
    std::remove(out->path.c_str());
    std::remove(out->indexPath.c_str());
  }
};

void appendCount(std::string& line, int64_t count, const char* reason) {
  if (count == 0) return;
  // The line ends in ':' only until the first reason is added, which gives "dropped: 3 not PASS, 5
  // below --min-qual". `line` must not be empty.
  line += (line.back() == ':' ? " " : ", ") + std::to_string(count) + " " + reason;
}

}  // namespace

PanelCommand parsePanelCommand(const std::vector<std::string>& words) {
  Args args;
  try {
    // docopt_parse throws where docopt::docopt would print and end the process, so help, version
    // and errors can all be returned as a PanelCommand. The particular exceptions are caught
    // before std::exception, which is their base.
    args = docopt::docopt_parse(std::string(kUsage), words, /*help=*/true, /*version=*/true, /*options_first=*/false);
  } catch (const docopt::DocoptExitHelp&) {
    return stop(std::string(kUsage), "", 0);
  } catch (const docopt::DocoptExitVersion&) {
    return stop(std::string(kProgram) + " " + HAPSWEEP_VERSION + " (htslib " + hts_version() + ")\n", "", 0);
  } catch (const docopt::DocoptArgumentError&) {
    return stop("", usageSection(), 1);
  } catch (const std::exception& e) {
    return stop("", std::string(kProgram) + ": command line parsing failed: " + e.what() + "\n", 1);
  }
  PanelSettings s;
  s.words = words;
  // Help and version have left by now, and both remaining usage patterns require the two operands,
  // so neither pointer is null.
  s.vcf = *given(args, "<VCF>");
  s.out = *given(args, "<out.vcf.gz>");
  // Holds one message: checking goes on after an error, and a later bad option replaces the text.
  std::string error;
  if (const std::string* parents = given(args, "--parents")) {
    const size_t comma = parents->find(',');
    // Refuses `A`, `,B`, `A,` and `A,B,C`, so that exactly two names that are not empty remain.
    if (comma == std::string::npos || comma == 0 || comma + 1 == parents->size() ||
        parents->find(',', comma + 1) != std::string::npos) {
      error = "--parents '" + *parents + "': give two sample names, A,B";
    } else {
      s.parentA = parents->substr(0, comma);
      s.parentB = parents->substr(comma + 1);
      if (*s.parentA == *s.parentB) error = "--parents '" + *parents + "': the two parents are the same sample";
    }
  }
  if (const std::string* donor = given(args, "--donor")) {
    s.donor = *donor;
    if (donor->empty()) error = "--donor: an empty name";
  }
  if (const std::string* q = given(args, "--min-qual")) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(q->data(), q->data() + q->size(), value);
    // The whole text must be used up, so 30x is refused; isfinite keeps out inf and nan, which
    // from_chars reads as numbers.
    if (q->empty() || ec != std::errc{} || ptr != q->data() + q->size() || !std::isfinite(value)) {
      error = "--min-qual '" + *q + "': not a number";
    }
    s.minQual = value;
  }
  s.passOnly = args.at("--pass-only").isBool() && args.at("--pass-only").asBool();
  if (const std::string* t = given(args, "--threads")) {
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(t->data(), t->data() + t->size(), value);
    if (t->empty() || ec != std::errc{} || ptr != t->data() + t->size() || value < 0 || value > 1024) {
      error = "--threads '" + *t + "': not a thread count from 0 to 1024";
    }
    s.threads = value;
  }
  // The final rename would put the panel in the input's place.
  if (error.empty() && s.out == s.vcf) error = "<out.vcf.gz> names the input VCF";
  if (!error.empty()) return stop("", std::string(kProgram) + ": " + error + "\n", 1);
  PanelCommand command;
  command.settings = std::move(s);
  return command;
}

PanelCounts writePanel(const PanelSettings& s) {
  Input in = openInput(s);
  const bcf_hdr_t* header = in.header.get();
  // The reduced header keeps the file's sample order, whatever order --parents gives, so the
  // columns are found by name.
  const int a = s.parentA ? sampleColumn(header, *s.parentA) : sampleColumn(header, *s.donor);
  const int b = s.parentB ? sampleColumn(header, *s.parentB) : -1;
  Output out = openOutput(s, header);
  // Declared after `out` and so destroyed before it, while the paths it reads still exist.
  Temporaries temporaries{&out};
  BcfRecord rec(bcf_init()), site(bcf_init());
  if (!rec || !site) fail(1, "out of memory");
  std::unique_ptr<int32_t, FreeDeleter> gtBuffer;
  int gtCapacity = 0;
  PanelCounts counts;
  const int passId = bcf_hdr_id2int(header, BCF_DT_ID, "PASS");
  int status;
  while ((status = bcf_read(in.file.get(), in.header.get(), rec.get())) == 0) {
    ++counts.read;
    // bcf_read can return 0 for a record and still note a parsing error here.
    if (rec->errcode != 0) {
      fail(1, s.vcf + ": the record at " + std::string(bcf_hdr_id2name(header, rec->rid)) + ":" +
                  std::to_string(rec->pos + 1) + " is damaged");
    }
    // htslib decodes a record in stages; the ID, alleles and filters in rec->d can be read only
    // after this call.
    bcf_unpack(rec.get(), BCF_UN_FLT);
    if (s.passOnly && !passes(passId, rec.get())) {
      ++counts.notPass;
      continue;
    }
    // A missing QUAL is stored as a NaN, for which `<` is false, so without its own test it would
    // pass. A QUAL equal to the limit is kept.
    if (s.minQual && (bcf_float_is_missing(rec->qual) || rec->qual < *s.minQual)) {
      ++counts.lowQual;
      continue;
    }
    if (!snpBases(*rec)) {
      ++counts.notSnp;
      continue;
    }
    // The call may move the buffer as it grows, so ownership leaves the unique_ptr for its
    // duration, and reset takes over whichever pointer is valid afterwards. gtCapacity goes along
    // as its size in elements.
    int32_t* values = gtBuffer.release();
    const int n = bcf_get_genotypes(header, rec.get(), &values, &gtCapacity);
    gtBuffer.reset(values);
    const int samples = bcf_hdr_nsamples(header);
    // n counts the values of all samples and is not positive when the record has no GT. For two
    // parents 4 values give ploidy 2, and the sample in column 1 starts at value 2.
    const int ploidy = n > 0 && samples > 0 ? n / samples : 0;
    if (ploidy == 0) {
      ++counts.missing;
      continue;
    }
    const Genotype ga = genotypeAt(values + static_cast<size_t>(a) * ploidy, ploidy);
    if (s.donor) {
      // Asked first, because heterozygous is false for a missing genotype too and would put it
      // under the wrong reason; the parents' branch below keeps the same order.
      if (ga.missing) {
        ++counts.missing;
      } else if (!heterozygous(ga)) {
        ++counts.notHeterozygous;
      } else {
        // The record needs no translation of its numbers, as the donor's header is a copy of the
        // input's with a line added.
        if (bcf_write(out.file.get(), out.header.get(), rec.get()) != 0) fail(1, s.out + ": write failed");
        ++counts.kept;
      }
      continue;
    }
    const Genotype gb = genotypeAt(values + static_cast<size_t>(b) * ploidy, ploidy);
    if (ga.missing || gb.missing) {
      ++counts.missing;
    } else if (!homozygous(ga) || !homozygous(gb)) {
      ++counts.notHomozygous;
    } else if (ga.first == gb.first) {
      // Both are homozygous here, so the first allele stands for the whole genotype.
      ++counts.sameAllele;
    } else {
      writeF1Record(out, header, rec.get(), ga.first, site.get(), counts);
      ++counts.kept;
    }
  }
  // -1 is the plain end of the input, anything lower a read error. Failing before closeOutput
  // keeps a panel that was cut short from taking the final name.
  if (status < -1) fail(1, s.vcf + ": cannot read the record after " + std::to_string(counts.read) + " records");
  closeOutput(out, s);
  // Set only after both renames, so a failure within closeOutput still clears the temporaries.
  temporaries.done = true;
  return counts;
}

std::string panelCountsLine(const PanelSettings& s, const PanelCounts& c) {
  std::string line = std::string(kProgram) + ": " + std::to_string(c.read) + " records read, " + std::to_string(c.kept) +
                     " kept";
  if (s.parentA) line += " (" + std::to_string(c.swapped) + " with REF and ALT swapped)";
  line += "; dropped:";
  appendCount(line, c.notPass, "not PASS");
  appendCount(line, c.lowQual, "below --min-qual");
  appendCount(line, c.notSnp, "not a biallelic SNP");
  appendCount(line, c.missing, "with a missing genotype");
  appendCount(line, c.notHomozygous, "where a parent is not homozygous");
  appendCount(line, c.sameAllele, "where the parents carry the same allele");
  appendCount(line, c.notHeterozygous, "where the donor is not heterozygous");
  // appendCount skips zero counts, so a line that still ends in ':' had nothing dropped.
  if (line.back() == ':') line += " none";
  return line;
}

int hapsweepPanel(const std::vector<std::string>& words) {
  hts_set_log_level(HTS_LOG_OFF);  // every failure is reported by our own one line
  const PanelCommand command = parsePanelCommand(words);
  // Each result of `stop` has text for just one of the two streams; the other prints nothing.
  if (!command.settings) {
    std::fputs(command.out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(command.err.c_str(), stderr);
    return command.status;
  }
  const PanelCounts counts = writePanel(*command.settings);
  std::fprintf(stderr, "%s\n", panelCountsLine(*command.settings, counts).c_str());
  // An empty panel is still a complete file with its index, so this warns and the status stays 0.
  if (counts.kept == 0) {
    std::fprintf(stderr, "%s: warning: the panel is empty: check the sample names and the filters\n", kProgram);
  }
  return 0;
}

}  // namespace hapsweep
