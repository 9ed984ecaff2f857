/*
 * Reads a run's JSON manifest into a RunManifest and holds a companion program's inputs against
 * it. Parser turns the text into a tree of Json values, and Fields takes typed members out of that
 * tree, so a syntax problem is reported with a byte position and a content problem with a field
 * name. resolveRunInputs joins the steps: it reads the manifest, settles the chromosomes, checks
 * their files, and then settles the barcode list. A manifest that does not exist is a normal
 * result with its own path there; an unreadable or malformed one ends in fail.
 */
#include "runfiles/run_manifest.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <variant>

#include "common/failure.hpp"
#include "inputs/barcode_table.hpp"
#include "runfiles/run_files.hpp"

namespace hapsweep {
namespace {

// A JSON value, as far as the manifest needs one.
struct Json {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  double number = 0;
  // A number keeps its text because a double cannot hold every 64-bit integer: 9007199254740993
  // would come back as 9007199254740992. Fields::integer reads this text, Fields::real the double.
  std::string text;                    // string; for a number, its text
  std::vector<Json> items;             // array
  std::map<std::string, Json> fields;  // object
};

// A recursive descent parser whose only changing state is `at`, the next unread byte. Its methods
// move `at` past what they accept and never beyond the end of the text. Both `text` and `path`
// refer to the caller's strings, which must outlive the parser.
struct Parser {
  std::string_view text;
  size_t at = 0;
  const std::string& path;

  [[noreturn]] void failHere(const std::string& what) const {
    fail(1, path + ": not a run manifest: " + what + " at byte " + std::to_string(at));
  }
  void skipBlanks() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) ++at;
  }
  // Skips blanks even when the character does not match, which is harmless between tokens but
  // would lose content inside a string; stringBody therefore reads its bytes directly.
  bool take(char c) {
    skipBlanks();
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) failHere(std::string("expected '") + c + "'");
  }
  // Moves only on a full match and does not look at what follows the word: "truex" yields true,
  // and the caller then fails on the x.
  bool takeWord(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }

  // Splits a code point into six-bit groups behind a lead byte that tells the length. 0x20AC takes
  // the three-byte branch: 0xE0|2, 0x80|0x02, 0x80|0x2C, so E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  uint32_t hex4() {
    uint32_t code = 0;
    // Checked first, since the pointers handed to from_chars must stay within the text.
    if (at + 4 > text.size()) failHere("a \\u escape cut short");
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + 4, code, 16);
    // from_chars stops quietly at the first character that is no hex digit, so "12G4" is caught
    // only by comparing the end pointer.
    if (ec != std::errc{} || ptr != text.data() + at + 4) failHere("a bad \\u escape");
    at += 4;
    return code;
  }

  // The manifest's writer puts a byte that is no part of UTF-8 as \u00XX;
  // such an escape gives the byte back, so a path round-trips.
  std::string stringBody() {
    // Starts just behind the opening quote and leaves `at` just behind the closing one.
    std::string out;
    while (at < text.size() && text[at] != '"') {
      char c = text[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop with `at` at the end, so the check below
      // reports the string as cut short.
      if (at >= text.size()) break;
      char e = text[at++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t code = hex4();
          if (code >= 0xD800 && code < 0xDC00 && takeWord("\\u")) code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
          if (code >= 0x80 && code < 0x100) {
            out += static_cast<char>(code);
          } else {
            appendUtf8(out, code);
          }
          break;
        }
        default: failHere("a bad escape");
      }
    }
    if (at >= text.size()) failHere("a string cut short");
    ++at;
    return out;
  }

  Json value(int depth) {
    // The root has depth 0, so 33 levels are accepted. The limit bounds the recursion, and with it
    // the stack, whatever the text holds.
    if (depth > 32) failHere("nesting too deep");
    skipBlanks();
    if (at >= text.size()) failHere("the text ends early");
    Json v;
    const char c = text[at];
    if (c == '{') {
      ++at;
      v.kind = Json::Kind::object;
      // The empty object needs its own exit because the loop demands a key. For the same reason a
      // comma before the closing brace fails.
      if (take('}')) return v;
      do {
        expect('"');
        std::string key = stringBody();
        expect(':');
        // A key that occurs twice keeps its last value.
        v.fields[key] = value(depth + 1);
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at;
      v.kind = Json::Kind::array;
      if (take(']')) return v;
      do v.items.push_back(value(depth + 1));
      while (take(','));
      expect(']');
    } else if (c == '"') {
      ++at;
      v.kind = Json::Kind::string;
      v.text = stringBody();
    } else if (takeWord("true") || takeWord("false")) {
      v.kind = Json::Kind::boolean;
      // `c` was read before takeWord moved `at`, so it still tells the two words apart.
      v.boolean = c == 't';
    } else if (takeWord("null")) {
      v.kind = Json::Kind::null;
    } else {
      // Gathers every character a number could contain and lets from_chars judge the result, which
      // must use all of it. "1-2", "+1" and "1e400" fail there; a character that starts no value
      // at all gives an empty text and fails too.
      const size_t start = at;
      while (at < text.size() && std::strchr("+-0123456789.eE", text[at]) != nullptr) ++at;
      v.kind = Json::Kind::number;
      v.text = std::string(text.substr(start, at - start));
      const auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), v.number);
      if (v.text.empty() || ec != std::errc{} || ptr != v.text.data() + v.text.size()) failHere("not a value");
    }
    return v;
  }
};

// A typed view of one JSON object. It holds references into the tree and to the path, so the root
// Json must live as long as any Fields made from it. `where` is put before the key in failures, as
// in "settings.threads is not an integer".
struct Fields {
  const Json& object;
  const std::string& path;
  std::string where;  // "" or "chromosomes[3]."

  [[noreturn]] void missing(const std::string& key, const char* kind) const {
    fail(1, path + ": not a run manifest: " + where + key + " is not " + kind);
  }
  // An absent key and a value of the wrong kind fail alike, with the wanted kind in the message.
  // Keys that are never asked for go unnoticed.
  const Json& get(const std::string& key, Json::Kind kind, const char* name) const {
    const auto found = object.fields.find(key);
    if (found == object.fields.end() || found->second.kind != kind) missing(key, name);
    return found->second;
  }
  std::string text(const std::string& key) const { return get(key, Json::Kind::string, "a string").text; }
  std::optional<std::string> optionalText(const std::string& key) const {
    const auto found = object.fields.find(key);
    // Only an explicit null means "no value"; an absent key goes on to text() and fails, so the
    // field itself stays compulsory.
    if (found != object.fields.end() && found->second.kind == Json::Kind::null) return std::nullopt;
    return text(key);
  }
  double real(const std::string& key) const { return get(key, Json::Kind::number, "a number").number; }
  int64_t integer(const std::string& key) const {
    const Json& v = get(key, Json::Kind::number, "an integer");
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), value);
    // Rejects what is a valid JSON number but no plain integer, such as 1.0 or 1e3, where
    // from_chars stops early, and values outside 64 bits.
    if (ec != std::errc{} || ptr != v.text.data() + v.text.size()) missing(key, "an integer");
    return value;
  }
  bool boolean(const std::string& key) const { return get(key, Json::Kind::boolean, "true or false").boolean; }
  std::vector<std::string> texts(const std::string& key) const {
    std::vector<std::string> out;
    for (const Json& item : get(key, Json::Kind::array, "an array").items) {
      if (item.kind != Json::Kind::string) missing(key, "an array of strings");
      out.push_back(item.text);
    }
    return out;
  }
  Fields object_(const std::string& key) const {
    // The prefix grows with each level: "inputs." and key "bam" give "inputs.bam.".
    return {get(key, Json::Kind::object, "an object"), path, where + key + "."};
  }
};

ManifestInput inputOf(const Fields& f) {
  return {f.text("path"), f.integer("size"), f.integer("mtime")};
}

// Sets `absent` only when the file cannot be opened, so the caller must initialise it to false.
// Only ENOENT counts as absent; a file that exists but may not be opened is a failure.
std::string readText(const std::string& path, bool& absent) {
  // Cleared so that an old error code is not taken for this call's. Where errno is still 0 after a
  // failure, EIO stands in to give the message a text.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    absent = errno == ENOENT;
    if (absent) return "";
    fail(1, path + ": cannot open: " + std::strerror(errno != 0 ? errno : EIO));
  }
  std::string text;
  char chunk[1 << 14];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) text.append(chunk, got);
  // fread returns 0 both at the end and on an error; without this test a partly read manifest
  // would be parsed as if whole.
  if (std::ferror(file.get())) fail(1, path + ": read error: " + std::strerror(errno != 0 ? errno : EIO));
  return text;
}

}  // namespace

RunManifest parseRunManifest(const std::string& text, const std::string& path) {
  Parser parser{text, 0, path};
  const Json root = parser.value(0);
  parser.skipBlanks();
  // value() stops after the first complete value, so anything but blanks behind it has to be
  // refused here.
  if (parser.at != text.size()) parser.failHere("text after the object");
  if (root.kind != Json::Kind::object) fail(1, path + ": not a run manifest: not a JSON object");
  const Fields f{root, path, ""};
  RunManifest m;
  m.format = f.text("format");
  // Comes before the other fields are read, so that a manifest of another format is reported as
  // such and not as one with a missing field.
  if (m.format != "hapsweep-run 1") fail(1, path + ": format '" + m.format + "' is not 'hapsweep-run 1'");
  m.program = f.text("program");
  m.version = f.text("version");
  m.htslib = f.text("htslib");
  m.commandLine = f.texts("command_line");
  m.status = f.text("status");
  m.failure = f.optionalText("failure");
  const Fields s = f.object_("settings");
  ManifestSettings& t = m.settings;
  t.threads = s.integer("threads");
  t.minMAPQ = s.integer("minMAPQ");
  t.baseq = s.integer("baseq");
  t.minDP = s.integer("minDP");
  t.maxDP = s.integer("maxDP");
  t.minTotalDP = s.integer("minTotalDP");
  t.maxTotalDP = s.integer("maxTotalDP");
  t.thetaREF = s.real("thetaREF");
  t.thetaALT = s.real("thetaALT");
  t.cmPmb = s.real("cmPmb");
  t.chrName = s.optionalText("chrName");
  t.chrom = s.texts("chrom");
  t.sample = s.optionalText("sample");
  const Fields inputs = f.object_("inputs");
  m.bam = inputOf(inputs.object_("bam"));
  m.vcf = inputOf(inputs.object_("vcf"));
  // Kept as a Fields because this object holds the cell count and checksum besides the three
  // members that inputOf reads.
  const Fields barcodes = inputs.object_("barcodes");
  m.barcodes = inputOf(barcodes);
  m.cells = barcodes.integer("cells");
  m.checksum = barcodes.text("checksum");
  const Json& chromosomes = f.get("chromosomes", Json::Kind::array, "an array");
  for (size_t i = 0; i < chromosomes.items.size(); ++i) {
    const Json& item = chromosomes.items[i];
    // The index makes a failure point to its entry, for example "chromosomes[3].rows is not an
    // integer".
    const std::string where = "chromosomes[" + std::to_string(i) + "].";
    if (item.kind != Json::Kind::object) fail(1, path + ": not a run manifest: " + where + " is not an object");
    const Fields c{item, path, where};
    ChromosomeCounts counts;
    counts.name = c.text("name");
    counts.finished = c.boolean("finished");
    counts.snpRecords = c.integer("snp_records");
    counts.rows = c.integer("rows");
    counts.droppedMinTotalDP = c.integer("dropped_minTotalDP");
    counts.droppedMaxTotalDP = c.integer("dropped_maxTotalDP");
    counts.cellsWithEntries = c.integer("cells_with_entries");
    counts.entries = c.integer("entries");
    m.chromosomes.push_back(std::move(counts));
  }
  return m;
}

std::optional<RunManifest> readRunManifest(const std::string& outPrefix) {
  const std::string path = manifestPath(outPrefix);
  bool absent = false;
  const std::string text = readText(path, absent);
  // The flag decides, not the text: an existing but empty file goes on to the parser and fails
  // there.
  if (absent) return std::nullopt;
  return parseRunManifest(text, path);
}

std::vector<std::string> finishedChromosomes(const RunManifest& manifest) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ChromosomeCounts& c : manifest.chromosomes) {
    // `seen` takes a name only from a finished entry, so an unfinished one does not hide a later
    // finished one. The order is that of the first finished entries: 1 unfinished, 2 finished, 1
    // finished gives 2, 1.
    if (c.finished && seen.insert(c.name).second) names.push_back(c.name);
  }
  return names;
}

std::vector<std::string> chromosomesOfRun(const RunManifest& manifest, const std::string& outPrefix,
                                          const std::string& program) {
  // A name listed twice counts as finished when its last sweep finished:
  // that sweep's files are the ones on disk.
  std::map<std::string, bool> finished;
  std::vector<std::string> names;
  for (const ChromosomeCounts& c : manifest.chromosomes) {
    // The first entry of a name fixes its place and the last one its state: 1 unfinished, 2
    // finished, 1 finished gives 1, 2 with both finished.
    if (!finished.contains(c.name)) names.push_back(c.name);
    finished[c.name] = c.finished;
  }
  std::vector<std::string> unfinished;
  for (const std::string& name : names) {
    if (!finished[name]) unfinished.push_back(name);
  }
  if (!unfinished.empty()) {
    std::string list;
    // Joined with commas and no blanks, the form that --chrom takes; the list of finished names
    // below is offered to the user for that option.
    for (const std::string& name : unfinished) list += (list.empty() ? "" : ",") + name;
    std::string done;
    for (const std::string& name : finishedChromosomes(manifest)) done += (done.empty() ? "" : ",") + name;
    std::string line = program + ": the run under '" + outPrefix + "' did not finish chromosome " + list +
                       " (" + manifestPath(outPrefix) + ": status " + manifest.status +
                       (manifest.failure ? ": " + *manifest.failure : std::string()) + ")";
    line += done.empty() ? ": run hapsweep again" : ": run hapsweep again, or give --chrom " + done;
    fail(1, line);
  }
  if (names.empty()) fail(1, program + ": the run under '" + outPrefix + "' lists no chromosome (" + manifestPath(outPrefix) + ")");
  return names;
}

void checkBarcodesAgainstRun(const RunManifest& manifest, const std::string& barcodeFile, int64_t cells,
                             const std::string& program) {
  const std::string checksum = fileChecksum(barcodeFile);
  // A run that read its list from a pipe has no checksum to compare.
  if (cells == manifest.cells && (manifest.checksum.empty() || checksum == manifest.checksum)) return;
  // With equal counts, getting here means that the run has a checksum and it differs, so the
  // second text can quote both.
  std::string why = cells != manifest.cells
                        ? std::to_string(cells) + " cells where the run had " + std::to_string(manifest.cells)
                        : "the same number of cells (" + std::to_string(cells) + ") but other content (" + checksum +
                              " where the run had " + manifest.checksum + ")";
  fail(1, program + ": the barcode list " + barcodeFile + " is not the run's " + manifest.barcodes.path + ": " + why +
              ": give the run's list, or leave it out to use it");
}

std::string optionDiffersWarning(const std::string& program, const std::string& option, double given, double run) {
  // An exact comparison suffices because equal decimal texts parse to equal doubles; 0.1 given on
  // both sides raises no warning.
  if (given == run) return "";
  const auto shortest = [](double value) {
    char text[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double:
    // 0.1 stays "0.1", and two different values never print alike. Such a text has at most 24
    // characters.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
  };
  return program + ": warning: " + option + " " + shortest(given) + " differs from the run's " + shortest(run) +
         " (run.json); the value given is used";
}

void takeRunModel(const std::vector<RunModelOption>& options, const std::string& program) {
  for (const RunModelOption& o : options) {
    if (!o.given) {
      // `value` is a reference member, so this writes the companion's own variable although the
      // option is const.
      o.value = o.run;
      continue;
    }
    const std::string line = optionDiffersWarning(program, o.option, o.value, o.run);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
}

namespace {

// Put behind the prefix and chromosome name as they stand: "out/" and "1" give "out/1_vi.mtx".
constexpr const char* kRunSuffixes[] = {"_snpAnnot.txt", "_totalCount.mtx", "_altCount.mtx", "_vi.mtx", "_viSegInfo.txt"};

// Each chromosome the run lists must have finished and kept its five files.
void checkRunChromosomes(const RunManifest& manifest, const std::string& outPrefix, const std::vector<std::string>& chroms,
                         const std::string& program) {
  const std::string path = manifestPath(outPrefix);
  for (const std::string& chrom : chroms) {
    bool listed = false, finished = false;
    for (const ChromosomeCounts& c : manifest.chromosomes) {
      if (c.name != chrom) continue;
      listed = true;
      finished = c.finished;  // the last sweep of a name listed twice wrote its files
    }
    if (!listed) continue;  // a chromosome of another run under the same prefix
    if (!finished) {
      fail(1, program + ": chromosome " + chrom + " did not finish in the run under '" + outPrefix + "' (" + path +
                  ": status " + manifest.status + (manifest.failure ? ": " + *manifest.failure : std::string()) +
                  "): run hapsweep again, or leave it out with --chrom");
    }
    for (const char* suffix : kRunSuffixes) {
      const std::string file = outPrefix + chrom + suffix;
      // Opening the file tests that it can be read, not just that it exists; errno then supplies
      // the reason in the message.
      if (std::FILE* probe = std::fopen(file.c_str(), "rb")) {
        std::fclose(probe);
        continue;
      }
      fail(1, program + ": " + path + " lists chromosome " + chrom + " as finished, but " + file + " is missing (" +
                  std::strerror(errno) + "): run hapsweep again");
    }
  }
}

}  // namespace

RunInputs resolveRunInputs(const std::string& outPrefix, const std::vector<std::string>& chroms,
                           const std::string& barcodeFile, const std::string& program) {
  RunInputs inputs;
  inputs.manifest = readRunManifest(outPrefix);
  if (!inputs.manifest) {
    if (barcodeFile.empty()) {
      fail(1, program + ": no " + manifestPath(outPrefix) + " (a run of an older hapsweep, or no run under '" +
                  outPrefix + "'): give the barcode list");
    }
    inputs.barcodeFile = barcodeFile;
    // With no manifest to consult, chromosomes named by the caller are taken without any check
    // here.
    inputs.chroms = chroms.empty() ? chromosomesUnderPrefix(outPrefix) : chroms;
    return inputs;
  }
  const RunManifest& m = *inputs.manifest;
  inputs.chroms = chroms.empty() ? chromosomesOfRun(m, outPrefix, program) : chroms;
  // chromosomesOfRun has already refused unfinished chromosomes, so the check of that state
  // matters for names the caller gave. The check of the files applies to both.
  checkRunChromosomes(m, outPrefix, inputs.chroms, program);
  if (barcodeFile.empty()) {
    // The path is the one the run recorded, and its content is not compared with the checksum
    // here.
    inputs.barcodeFile = m.barcodes.path;
    return inputs;
  }
  inputs.barcodeFile = barcodeFile;
  // The comparison needs a readable file. A list that cannot be opened skips it, and its name is
  // returned as given.
  if (std::FILE* probe = std::fopen(barcodeFile.c_str(), "rb")) {
    std::fclose(probe);
    checkBarcodesAgainstRun(m, barcodeFile, cellCount(loadBarcodeTable(barcodeFile)), program);
  }
  return inputs;
}

}  // namespace hapsweep
