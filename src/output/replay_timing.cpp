#include "output/replay_timing.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include "format/replay_pace.hpp"

namespace qps::output {

namespace {

constexpr std::uint64_t NS_PER_CENTISECOND = 10'000'000;

// Seconds with two decimals, rounded to the nearest hundredth.
std::string seconds_text(std::uint64_t nanoseconds) {
  const std::uint64_t centiseconds = nanoseconds / NS_PER_CENTISECOND +
                                     (nanoseconds % NS_PER_CENTISECOND >= NS_PER_CENTISECOND / 2);
  const std::uint64_t hundredths = centiseconds % 100;
  return std::to_string(centiseconds / 100) + (hundredths < 10 ? ".0" : ".") +
         std::to_string(hundredths) + " s";
}

std::string factor_text(double factor) {
  std::array<char, 32> text{};
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), factor, std::chars_format::fixed, 2);
  return std::string(text.data(), written.ptr) + "\u00d7";
}

}  // namespace

std::string replay_timing_text(const RecordedSpan& recorded) {
  if (recorded.datagrams() < 2) return {};
  const auto pass = std::chrono::nanoseconds(replay_pass_length(recorded.datagrams()));
  const auto pass_ns = static_cast<std::uint64_t>(pass.count());
  if (recorded.timed() < 2) {
    return "one replay pass takes " + seconds_text(pass_ns) +
           "; the capture holds too few times to say how long it was recorded over";
  }
  const std::uint64_t span_ns = recorded.span_ns();
  std::string text =
      "recorded over " + seconds_text(span_ns) + "; one replay pass takes " + seconds_text(pass_ns);
  // A burst shown as 0.00 s has no pace worth comparing with: thousands of
  // times slower would only puzzle.
  if (span_ns < NS_PER_CENTISECOND / 2) return text;
  const double faster = static_cast<double>(span_ns) / static_cast<double>(pass_ns);
  // Within what two decimals show, the pace is the recorded one.
  if (faster >= 0.995 && faster < 1.005) return text + ": as fast as recorded";
  if (faster >= 1) return text + ": " + factor_text(faster) + " as fast as recorded";
  return text + ": " + factor_text(1 / faster) + " slower than recorded";
}

std::string timing_line(std::string_view subject, const RecordedSpan& recorded) {
  const std::string timing = replay_timing_text(recorded);
  if (timing.empty()) return {};
  return std::string(subject) + ": " + timing + "\n";
}

}  // namespace qps::output
