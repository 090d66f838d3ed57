#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qps {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// One step of decoding: the code point at a position and the bytes it took.
// An invalid sequence decodes as REPLACEMENT_CHARACTER over its longest
// valid-looking prefix (at least one byte), so every byte is consumed once.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the code point starting at `bytes[pos]`; `pos` must be in range.
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos);

// True when `bytes` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The code points of `bytes`, invalid sequences as U+FFFD.
std::u32string to_code_points(std::string_view bytes);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace qps
