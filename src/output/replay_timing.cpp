/*
 * Measures how long a capture was recorded over and puts that into words beside the length of one
 * replay pass. RecordedSpan::add brings each time to seconds and nanoseconds before add_normal
 * takes it, and span() subtracts the earliest from the latest. timing_line wraps
 * replay_timing_text, which picks its wording by how many datagrams and times there are.
 */
#include "output/replay_timing.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include "format/replay_pace.hpp"

namespace qps::output {

namespace {

constexpr std::uint32_t NS_PER_SECOND = 1'000'000'000;
constexpr std::uint32_t NS_PER_CENTISECOND = 10'000'000;

// Seconds with two decimals, rounded to the nearest hundredth.
std::string seconds_text(const Duration& length) {
  // Halves round up: 1.995 s gives 99 + 1 = 100 hundredths, which the carry below turns into 2.00
  // s.
  std::uint64_t seconds = length.seconds;
  std::uint32_t hundredths = length.nanoseconds / NS_PER_CENTISECOND +
                             (length.nanoseconds % NS_PER_CENTISECOND >= NS_PER_CENTISECOND / 2);
  if (hundredths == 100) {
    ++seconds;
    hundredths = 0;
  }
  // The extra zero keeps two decimals: 5 hundredths read ".05", not ".5".
  return std::to_string(seconds) + (hundredths < 10 ? ".0" : ".") + std::to_string(hundredths) +
         " s";
}

std::string factor_text(double factor) {
  std::array<char, 32> text{};
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), factor, std::chars_format::fixed, 2);
  return std::string(text.data(), written.ptr) + "\u00d7";
}

}  // namespace

// The fraction is widened to 64 bits first, since a 32-bit count of microseconds times 1000 does
// not fit in 32.
void RecordedSpan::add(const Timestamp& time, Precision precision) {
  const std::uint64_t fraction_ns = precision == Precision::Nanoseconds
                                        ? std::uint64_t{time.fraction}
                                        : std::uint64_t{time.fraction} * 1000;
  const auto carried = static_cast<std::int64_t>(fraction_ns / NS_PER_SECOND);
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  // Compared by subtraction, as the addition itself could overflow; a time too late to hold stops
  // at the largest second.
  const std::int64_t seconds = time.seconds > MOST - carried ? MOST : time.seconds + carried;
  add_normal(Timestamp{seconds, static_cast<std::uint32_t>(fraction_ns % NS_PER_SECOND)});
}

Duration RecordedSpan::span() const {
  if (timed_ < 2) return {};
  // The difference of two 64-bit seconds fits in 64 unsigned bits.
  Duration length{
      static_cast<std::uint64_t>(latest_.seconds) - static_cast<std::uint64_t>(earliest_.seconds),
      latest_.fraction};
  // Borrows a second: from 5.2 s to 7.1 s the 2 s become 1, and 1100000000 - 200000000 leaves
  // 900000000 ns.
  if (latest_.fraction < earliest_.fraction) {
    --length.seconds;
    length.nanoseconds += NS_PER_SECOND;
  }
  length.nanoseconds -= earliest_.fraction;
  return length;
}

std::uint64_t RecordedSpan::span_ns() const {
  const Duration length = span();
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  // Stops at the largest value instead of wrapping; 64 bits of nanoseconds reach about 584 years.
  if (length.seconds > (MOST - length.nanoseconds) / NS_PER_SECOND) return MOST;
  return length.seconds * NS_PER_SECOND + length.nanoseconds;
}

std::string replay_timing_text(const RecordedSpan& recorded) {
  // The empty text makes timing_line return nothing either, not even the subject.
  if (recorded.datagrams() < 2) return {};
  const auto pass = std::chrono::nanoseconds(replay_pass_length(recorded.datagrams()));
  const auto pass_ns = static_cast<std::uint64_t>(pass.count());
  const Duration pass_length{pass_ns / NS_PER_SECOND,
                             static_cast<std::uint32_t>(pass_ns % NS_PER_SECOND)};
  // Enough datagrams for a pass length but not enough times for a span, so no pace is given.
  if (recorded.timed() < 2) {
    return "one replay pass takes " + seconds_text(pass_length) +
           "; the capture holds too few times to say how long it was recorded over";
  }
  const Duration span = recorded.span();
  std::string text = "recorded over " + seconds_text(span) + "; one replay pass takes " +
                     seconds_text(pass_length);
  // A burst shown as 0.00 s has no pace worth comparing with: thousands of
  // times slower would only puzzle.
  if (span.seconds == 0 && span.nanoseconds < NS_PER_CENTISECOND / 2) return text;
  const double span_ns = static_cast<double>(span.seconds) * NS_PER_SECOND + span.nanoseconds;
  // 10 s recorded against a pass of 4 s gives 2.50.
  const double faster = span_ns / static_cast<double>(pass_ns);
  // Within what two decimals show, the pace is the recorded one.
  if (faster >= 0.995 && faster < 1.005) return text + ": as fast as recorded";
  if (faster >= 1) return text + ": " + factor_text(faster) + " as fast as recorded";
  // Turned over so that the factor shown is above 1: 0.4 reads as 2.50 times slower.
  return text + ": " + factor_text(1 / faster) + " slower than recorded";
}

std::string timing_line(std::string_view subject, const RecordedSpan& recorded) {
  const std::string timing = replay_timing_text(recorded);
  if (timing.empty()) return {};
  return std::string(subject) + ": " + timing + "\n";
}

}  // namespace qps::output
