/*
 * Picks a known name to offer in place of a mistyped one. closest_candidate scores every candidate
 * with jaro_winkler and keeps the best; jaro_winkler decodes both texts to code points, takes the
 * base score from jaro and raises it for a shared beginning.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace qps {

namespace {

// Below or at this score a name is too far off to be worth offering.
constexpr double SUGGESTION_THRESHOLD = 0.8;
constexpr double PREFIX_WEIGHT = 0.1;

double jaro(std::u32string_view a, std::u32string_view b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Two differing single characters would make the window below -1.
  if (a.size() == 1 && b.size() == 1) return 0.0;

  // Signed, so that the window's lower edge may go below 0 before clamping.
  const auto a_length = static_cast<std::ptrdiff_t>(a.size());
  const auto b_length = static_cast<std::ptrdiff_t>(b.size());
  // Characters match only this far apart: lengths 4 and 3 give a window of 1, lengths 3 and 3 a
  // window of 0.
  const std::ptrdiff_t window = std::max(a_length, b_length) / 2 - 1;
  std::vector<bool> taken(b.size(), false);
  std::size_t matches = 0;
  std::size_t transpositions = 0;
  std::ptrdiff_t previous = 0;
  for (std::ptrdiff_t i = 0; i < a_length; ++i) {
    const std::ptrdiff_t low = std::max<std::ptrdiff_t>(0, i - window);
    const std::ptrdiff_t high = std::min(b_length - 1, i + window);
    for (std::ptrdiff_t k = low; k <= high; ++k) {
      const auto at = static_cast<std::size_t>(k);
      if (taken[at] || b[at] != a[static_cast<std::size_t>(i)]) continue;
      // Each candidate character may be matched once, so a repeated letter in `a` needs its own
      // partner in `b`.
      taken[at] = true;
      ++matches;
      // A match that lies before the previous one is out of order.
      if (k < previous) ++transpositions;
      previous = k;
      break;
    }
  }
  if (matches == 0) return 0.0;
  const auto m = static_cast<double>(matches);
  // "hots" against "host" has 4 matches and 1 transposition: (1 + 1 + 3/4) / 3 = 0.9167.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace

double jaro_winkler(std::string_view typed, std::string_view candidate) {
  const std::u32string a = to_code_points(typed);
  const std::u32string b = to_code_points(candidate);
  const double j = jaro(a, b);
  const auto prefix = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  // The cap matters once the prefix passes ten characters, when the weight exceeds 1.
  return std::min(1.0, j + PREFIX_WEIGHT * static_cast<double>(prefix) * (1.0 - j));
}

std::optional<std::string_view> closest_candidate(std::string_view typed,
                                                  std::span<const std::string_view> candidates) {
  std::optional<std::string_view> choice;
  double best = SUGGESTION_THRESHOLD;
  for (const std::string_view candidate : candidates) {
    const double score = jaro_winkler(typed, candidate);
    if (score > best) {
      best = score;
      choice = candidate;
    }
  }
  return choice;
}

}  // namespace qps
