#include "base/shown_text.hpp"

#include <algorithm>

#include "base/usage_error.hpp"

namespace qps {

namespace {

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// `text` in single quotes, its control characters, quotes and backslashes
// escaped.
std::string escaped(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr std::string_view DIGITS = "0123456789abcdef";
      out += "\\x";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string shown_name(std::string_view text) {
  return has_control(text) ? escaped(text) : std::string(text);
}

std::string quoted_value(std::string_view text) {
  return has_control(text) ? escaped(text) : quoted(text);
}

}  // namespace qps
