#pragma once

#include <string>
#include <string_view>

namespace hapsweep {

// `text` as a message shows it on one line: bytes 7 to 13 and 27 as their
// letter escapes ("\a" "\b" "\t" "\n" "\v" "\f" "\c" "\e"), the other bytes
// below 32 and 127 as "\x" and two upper-case hex digits, a backslash
// doubled; every other byte as itself.
inline std::string escapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kLetter[] = "abtnvfc";  // bytes 7 to 13
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte >= 7 && byte <= 13) {
      shown += '\\';
      shown += kLetter[byte - 7];
    } else if (byte == 27) {
      shown += "\\e";
    } else if (byte < 32 || byte == 127) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace hapsweep
