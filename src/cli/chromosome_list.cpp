#include "cli/chromosome_list.hpp"

#include "cli/run_settings.hpp"

namespace hapsweep {

std::vector<std::string> chromosomeList(std::optional<std::string_view> chrom, bool chrPrefix) {
  std::vector<std::string> names;
  if (chrom) {
    std::string_view rest = *chrom;
    for (;;) {
      const auto comma = rest.find(',');
      names.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return names;
  }
  const std::string prefix = chrPrefix ? "chr" : "";
  for (int number = 1; number <= 19; ++number) names.push_back(prefix + std::to_string(number));
  names.push_back(prefix + "X");
  names.push_back(prefix + "Y");
  return names;
}

namespace {

// Appends `name` in double quotes. Quotes and backslash get a backslash;
// bytes 7..13 and 27 their letter escapes (13 is "\c", 27 is "\e"); other
// bytes below 32 and 127 are "\x" and two upper-case hex digits; bytes from
// 128 up stay as they are.
void appendQuoted(std::string& line, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kLetter[] = "abtnvfc";  // bytes 7 to 13
  line += '"';
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\'' || c == '\\') {
      line += '\\';
      line += c;
    } else if (byte >= 7 && byte <= 13) {
      line += '\\';
      line += kLetter[byte - 7];
    } else if (byte == 27) {
      line += "\\e";
    } else if (byte < 32 || byte == 127) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  line += '"';
}

}  // namespace

std::string quotedChromosome(std::string_view name) {
  std::string quoted;
  appendQuoted(quoted, name);
  return quoted;
}

std::string chromosomeLine(const std::vector<std::string>& names) {
  std::string line = "@[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    appendQuoted(line, names[i]);
  }
  line += ']';
  return line;
}

}  // namespace hapsweep
