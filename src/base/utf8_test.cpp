/*
 * Runs raw byte strings through the lossy conversion, the validity check and the code point
 * conversions. A table pairs each input with its lossy form, and a second test takes one text to
 * code points and back.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace qps {
namespace {

struct LossyCase {
  const char* name;
  std::string_view bytes;
  std::string_view expected;
};

const LossyCase LOSSY_CASES[] = {
    {"ascii", "scene.pcap", "scene.pcap"},
    {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"four byte", "\xF0\x9F\x8E\xAD", "\xF0\x9F\x8E\xAD"},
    {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
    {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    // A cut-off sequence is replaced once, as one maximal prefix.
    {"truncated three byte", "\xE2\x82", "\xEF\xBF\xBD"},
    {"truncated then ascii", "\xE2\x82x", "\xEF\xBF\xBDx"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"byte FF", "\xFF", "\xEF\xBF\xBD"},
};

TEST(Utf8, LossyReplacesEachInvalidSequence) {
  for (const LossyCase& row : LOSSY_CASES) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, to_utf8_lossy(row.bytes));
    // Nothing is replaced in a valid row, so input and expected text agree exactly when the
    // validity check must say true.
    EXPECT_EQ(row.bytes == row.expected, is_valid_utf8(row.bytes));
  }
}

TEST(Utf8, CodePointsRoundTrip) {
  // One code point each of 1, 2, 3 and 4 bytes: 10 bytes give 4 points, the three-byte one at
  // index 2.
  const std::string text = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAD";
  const std::u32string points = to_code_points(text);
  ASSERT_EQ(4u, points.size());
  EXPECT_EQ(U'\u20AC', points[2]);
  std::string back;
  for (char32_t point : points) append_utf8(back, point);
  EXPECT_EQ(text, back);
}

}  // namespace
}  // namespace qps
