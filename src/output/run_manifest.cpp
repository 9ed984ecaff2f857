/*
 * Builds, merges and stores the JSON record of a run. manifestJson assembles the whole text in one
 * string through small helpers that each append their piece. writeRunManifest puts that text under
 * a temporary name and renames it, so a reader sees either the earlier manifest or the complete
 * new one. For a merge the caller holds the lock from lockManifestFolder while it compares with
 * sameRunSetup, takes over chromosomes with keepEarlierChromosomes and writes; none of these three
 * takes the lock itself.
 */
#include "output/run_manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

#include "common/failure.hpp"

namespace hapsweep {
namespace {

// Lets a unique_ptr own the C stream, so fileChecksum closes it on each of its returns.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // The lead byte gives the length: 0xC3 makes 2, 0xE2 makes 3, 0xF0 makes 4. A continuation byte
  // such as 0x80, and 0xC0 and 0xC1, which could only begin overlong forms, give 0.
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // Leads from 0xF5 up fall into the three-byte case above, hence their own test; the size check
  // keeps the loop inside a text that ends within a sequence.
  if (lead >= 0xF5 || length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// A JSON string: quotes, backslash and control bytes escaped; a byte that
// is no part of valid UTF-8 is written as the code point of the same value,
// so any text (a file name is bytes) gives valid JSON.
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c >= 0x80) {
      const size_t length = utf8Length(text.substr(i));
      if (length == 0) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        ++i;
        continue;
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

void appendOptional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    appendString(out, *text);
  } else {
    out += "null";
  }
}

// The shortest text that reads back as the same double.
void appendNumber(std::string& out, double value) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars ignores
  // the locale, which keeps the decimal sign a point, as JSON requires.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void appendStrings(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    appendString(out, texts[i]);
  }
  out += ']';
}

// `"key": ` at the given indent.
void appendKey(std::string& out, const char* key, int indent) {
  out.append(static_cast<size_t>(indent), ' ');
  appendString(out, key);
  out += ": ";
}

// A non-null `barcodes` marks the barcode list, whose cell count and checksum are members of the
// manifest itself and not of ManifestInput.
void appendInput(std::string& out, const char* key, const ManifestInput& input, const RunManifest* barcodes) {
  appendKey(out, key, 4);
  out += "{\"path\": ";
  appendString(out, input.path);
  out += ", \"size\": " + std::to_string(input.size) + ", \"mtime\": " + std::to_string(input.mtime);
  if (barcodes != nullptr) {
    out += ", \"cells\": " + std::to_string(barcodes->cells) + ", \"checksum\": ";
    appendString(out, barcodes->checksum);
  }
  out += '}';
}

void appendSettings(std::string& out, const ManifestSettings& s) {
  out += "  \"settings\": {\n";
  const std::pair<const char*, int64_t> integers[] = {
      {"threads", s.threads}, {"minMAPQ", s.minMAPQ}, {"baseq", s.baseq}, {"minDP", s.minDP},
      {"maxDP", s.maxDP},     {"minTotalDP", s.minTotalDP}, {"maxTotalDP", s.maxTotalDP}};
  for (const auto& [key, value] : integers) {
    appendKey(out, key, 4);
    out += std::to_string(value) + ",\n";
  }
  const std::pair<const char*, double> reals[] = {{"thetaREF", s.thetaREF}, {"thetaALT", s.thetaALT}, {"cmPmb", s.cmPmb}};
  for (const auto& [key, value] : reals) {
    appendKey(out, key, 4);
    appendNumber(out, value);
    out += ",\n";
  }
  appendKey(out, "chrName", 4);
  appendOptional(out, s.chrName);
  out += ",\n";
  appendKey(out, "chrom", 4);
  appendStrings(out, s.chrom);
  out += ",\n";
  appendKey(out, "sample", 4);
  appendOptional(out, s.sample);
  out += "\n  },\n";
}

void appendChromosome(std::string& out, const ChromosomeCounts& c) {
  out += "    {\"name\": ";
  appendString(out, c.name);
  out += std::string(", \"finished\": ") + (c.finished ? "true" : "false");
  const std::pair<const char*, int64_t> counts[] = {{"snp_records", c.snpRecords},
                                                    {"rows", c.rows},
                                                    {"dropped_minTotalDP", c.droppedMinTotalDP},
                                                    {"dropped_maxTotalDP", c.droppedMaxTotalDP},
                                                    {"cells_with_entries", c.cellsWithEntries},
                                                    {"entries", c.entries}};
  for (const auto& [key, value] : counts) {
    out += ", ";
    appendString(out, key);
    out += ": " + std::to_string(value);
  }
  out += '}';
}

// Takes the error as a value, because clean-up before the call, such as std::remove, may change
// errno.
[[noreturn]] void failToWrite(const std::string& path, int err) {
  fail(1, "cannot write " + path + ": " + std::strerror(err));
}

}  // namespace

ManifestInput describeInput(const std::string& path) {
  ManifestInput input;
  std::error_code error;
  // With the error_code overload a failure does not throw; the path is then kept as given.
  // Normalizing only edits the text and resolves no symbolic links.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  input.path = error ? path : absolute.lexically_normal().string();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    input.size = static_cast<int64_t>(info.st_size);
    input.mtime = static_cast<int64_t>(info.st_mtime);
  }
  return input;
}

std::string fileChecksum(const std::string& path) {
  // A pipe or terminal has given its bytes to the run already.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return "";
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  unsigned char chunk[1 << 16];
  size_t got;
  // The hash is carried from byte to byte, so the chunk size has no influence on it. An empty file
  // gives the starting value, fnv1a64:cbf29ce484222325.
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    for (size_t i = 0; i < got; ++i) {
      hash ^= chunk[i];
      hash *= 0x100000001b3ULL;
    }
  }
  // fread returns 0 at the end and on an error alike; the hash of a part must not pass for the
  // file's.
  if (std::ferror(file.get())) return "";
  char text[32];
  std::snprintf(text, sizeof text, "fnv1a64:%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string manifestJson(const RunManifest& m) {
  std::string out = "{\n";
  const std::pair<const char*, const std::string*> texts[] = {
      {"format", &m.format}, {"program", &m.program}, {"version", &m.version}, {"htslib", &m.htslib}};
  for (const auto& [key, value] : texts) {
    appendKey(out, key, 2);
    appendString(out, *value);
    out += ",\n";
  }
  appendKey(out, "command_line", 2);
  appendStrings(out, m.commandLine);
  out += ",\n";
  appendKey(out, "status", 2);
  appendString(out, m.status);
  out += ",\n";
  appendKey(out, "failure", 2);
  appendOptional(out, m.failure);
  out += ",\n";
  appendSettings(out, m.settings);
  out += "  \"inputs\": {\n";
  appendInput(out, "bam", m.bam, nullptr);
  out += ",\n";
  appendInput(out, "vcf", m.vcf, nullptr);
  out += ",\n";
  appendInput(out, "barcodes", m.barcodes, &m);
  out += "\n  },\n  \"chromosomes\": [";
  // The separator goes before each entry, so the last one gets no comma and an empty list closes
  // as [] on one line.
  for (size_t i = 0; i < m.chromosomes.size(); ++i) {
    out += i > 0 ? ",\n" : "\n";
    appendChromosome(out, m.chromosomes[i]);
  }
  out += m.chromosomes.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

void writeRunManifest(const std::string& outPrefix, const RunManifest& manifest) {
  const std::string path = manifestPath(outPrefix);
  // The process id keeps two runs on one prefix from sharing a temporary.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const std::string text = manifestJson(manifest);
  // Cleared so that an old value is not reported; EIO stands in when the library sets no reason.
  errno = 0;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) failToWrite(path, errno != 0 ? errno : EIO);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may change errno; it counts only if the write fell short.
  int err = errno != 0 ? errno : EIO;
  const bool closed = std::fclose(file) == 0;
  // Buffered bytes may reach the system only in fclose, so its failure is a failed write too. If
  // both fail, the first reason is kept.
  if (!closed && written) err = errno != 0 ? errno : EIO;
  // The || runs the rename only after a complete write and close. On a failure the temporary goes
  // and the earlier manifest stays as it was.
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written && closed) err = errno != 0 ? errno : EIO;
    std::remove(temporary.c_str());
    failToWrite(path, err);
  }
}

ManifestLock::~ManifestLock() {
  if (fd >= 0) ::close(fd);
}

void lockManifestFolder(ManifestLock& lock, const std::string& outPrefix) {
  const size_t slash = outPrefix.rfind('/');
  // `runs/a_` locks runs, `a_` the working directory, and `/a_` the root, for which substr would
  // give an empty path.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : outPrefix.substr(0, slash);
  lock.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Waits until another holder lets go. The lock is on the folder because the rename puts a new
  // file in the manifest's place, and a lock on the old file would not hold back a run that opens
  // the new one.
  if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX) != 0) {
    ::close(lock.fd);
    lock.fd = -1;
  }
}

bool sameRunSetup(const RunManifest& a, const RunManifest& b) {
  const auto setup = [](const RunManifest& m) {
    const ManifestSettings& s = m.settings;
    // std::tie compares references, without copies. Of the BAM and the VCF only the path counts,
    // of the barcode list also the checksum of its content; the reals must be exactly equal.
    return std::tie(m.bam.path, m.vcf.path, m.barcodes.path, m.checksum, s.minMAPQ, s.baseq, s.minDP, s.maxDP,
                    s.minTotalDP, s.maxTotalDP, s.thetaREF, s.thetaALT, s.cmPmb, s.sample);
  };
  return setup(a) == setup(b);
}

void keepEarlierChromosomes(RunManifest& manifest, const RunManifest& earlier) {
  // With chr1 and chr2 earlier and chr2 and chr3 in this run, the result is chr1, chr2, chr3, and
  // chr2 has this run's counts.
  std::set<std::string> own;
  for (const ChromosomeCounts& c : manifest.chromosomes) own.insert(c.name);
  std::vector<ChromosomeCounts> merged;
  for (const ChromosomeCounts& c : earlier.chromosomes) {
    if (!own.contains(c.name)) merged.push_back(c);
  }
  merged.insert(merged.end(), manifest.chromosomes.begin(), manifest.chromosomes.end());
  manifest.chromosomes = std::move(merged);
}

}  // namespace hapsweep
