#include "cli/suggest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qps {
namespace {

struct ScoreCase {
  std::string_view typed;
  std::string_view candidate;
  double expected;
};

constexpr ScoreCase SCORE_CASES[] = {
    {"fil", "file", 0.941667},
    {"hots", "host", 0.933333},
    {"f", "file", 0.775},
    {"FILE", "file", 0.0},
    {"file", "file", 1.0},
    {"", "file", 0.0},
    {"x", "y", 0.0},
    // Counted in scalar values: "é" is one character, not two bytes.
    {"h\u00e9lp", "help", 0.85},
    // Transpositions are counted walking the typed name, so swapping the
    // texts changes the score.
    {"acabbcba", "ccbaa", 0.6},
    {"ccbaa", "acabbcba", 0.683333},
    // A common prefix longer than four keeps adding, up to the cap of 1.
    {"abcdefghijklm", "abcdefghijklmn", 1.0},
};

TEST(SuggestJaroWinkler, ScoresMatchTable) {
  for (const ScoreCase& row : SCORE_CASES) {
    SCOPED_TRACE(std::string(row.typed) + " against " + std::string(row.candidate));
    EXPECT_NEAR(row.expected, jaro_winkler(row.typed, row.candidate), 1e-4);
  }
}

constexpr std::string_view LONG_NAMES[] = {"help", "version", "file", "host"};

struct SuggestionCase {
  std::string_view typed;
  std::optional<std::string_view> expected;
};

const SuggestionCase SUGGESTION_CASES[] = {
    {"fil", "file"},     {"hots", "host"},       {"hel", "help"},    {"verison", "version"},
    {"f", std::nullopt}, {"FILE", std::nullopt}, {"", std::nullopt}, {"fiel", "file"},
};

TEST(SuggestClosestCandidate, OffersOnlyScoresAboveThreshold) {
  for (const SuggestionCase& row : SUGGESTION_CASES) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(row.expected, closest_candidate(row.typed, LONG_NAMES));
  }
}

TEST(SuggestClosestCandidate, EarliestCandidateWinsATie) {
  constexpr std::string_view tied[] = {"filx", "file"};
  EXPECT_EQ(std::optional<std::string_view>("filx"), closest_candidate("fil", tied));
}

}  // namespace
}  // namespace qps
