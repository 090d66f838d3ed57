#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qps {

// How close the unrecognised name `typed` is to the long name `candidate`,
// from 0 to 1: a Jaro–Winkler score over Unicode scalar values, case-
// sensitive. Not symmetric: transpositions are counted walking `typed`, and
// the common-prefix bonus has no upper limit (the score is capped at 1).
// Both texts must be valid UTF-8.
double jaro_winkler(std::string_view typed, std::string_view candidate);

// The candidate to offer for `typed`, or nullopt when none scores above 0.8.
// On equal scores the earliest candidate wins. The result views `candidates`.
std::optional<std::string_view> closest_candidate(std::string_view typed,
                                                  std::span<const std::string_view> candidates);

}  // namespace qps
