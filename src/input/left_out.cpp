/*
 * Gives each reason its summary text, and checks at compile time that LEFT_OUT_REASONS follows the
 * enum. LeftOutCounts depends on that: it sizes its array by the list but indexes it by enum
 * value.
 */
#include "input/left_out.hpp"

#include "format/capture_format.hpp"

namespace qps::input {

namespace {

// Without a default, so that the compiler names a reason missing here.
constexpr bool is_reason(LeftOut reason) {
  switch (reason) {
    case LeftOut::NotUdp:
    case LeftOut::Malformed:
    case LeftOut::SnapCut:
    case LeftOut::Incomplete:
    case LeftOut::TooLarge:
    case LeftOut::Filtered:
      return true;
  }
  return false;
}

constexpr bool reasons_listed_in_order() {
  for (std::size_t i = 0; i < std::size(LEFT_OUT_REASONS); ++i) {
    if (LEFT_OUT_REASONS[i] != static_cast<LeftOut>(i)) return false;
  }
  // The value just past the list must name no reason: with six listed, 6 falls through the switch
  // to false. A seventh enumerator handled there but not listed would fail the assertion.
  return !is_reason(static_cast<LeftOut>(std::size(LEFT_OUT_REASONS)));
}
static_assert(reasons_listed_in_order(), "LEFT_OUT_REASONS must list every reason, in order");

}  // namespace

std::string left_out_text(LeftOut reason) {
  switch (reason) {
    case LeftOut::NotUdp:
      return "not UDP";
    case LeftOut::Malformed:
      return "malformed";
    case LeftOut::SnapCut:
      return "cut by the snap length";
    case LeftOut::Incomplete:
      return "incomplete (fragments missing)";
    case LeftOut::TooLarge:
      return "over " + std::to_string(MAX_RECORD_LEN) + " bytes as a record";
    case LeftOut::Filtered:
      return "not selected by the filter";
  }
  return {};
}

}  // namespace qps::input
