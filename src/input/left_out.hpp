#pragma once

// Why a frame, or a datagram, is not written, and how many were left out
// for each reason.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace qps::input {

enum class LeftOut {
  NotUdp,      // ARP, TCP, ICMP (also errors quoting UDP), other protocols
  Malformed,   // lengths or headers that contradict each other
  SnapCut,     // the datagram was cut by the capture's snap length
  Incomplete,  // fragments of it are missing
  TooLarge,    // its output record would exceed what the replay accepts
  Filtered,    // the filter expression did not select it
};

// Every reason, in declaration order, which is the order summaries list
// them in; left_out.cpp checks that none is missing.
inline constexpr LeftOut LEFT_OUT_REASONS[] = {
    LeftOut::NotUdp,     LeftOut::Malformed, LeftOut::SnapCut,
    LeftOut::Incomplete, LeftOut::TooLarge,  LeftOut::Filtered,
};

// How a summary names the reason: "not UDP", "cut by the snap length".
std::string left_out_text(LeftOut reason);

// A count per reason.
class LeftOutCounts {
 public:
  static constexpr std::size_t REASONS = std::size(LEFT_OUT_REASONS);

  constexpr LeftOutCounts() = default;
  // Counts given in the order of LEFT_OUT_REASONS.
  constexpr explicit LeftOutCounts(const std::array<std::uint64_t, REASONS>& counts)
      : counts_(counts) {}

  void add(LeftOut reason, std::uint64_t count = 1) { counts_[index(reason)] += count; }
  std::uint64_t operator[](LeftOut reason) const { return counts_[index(reason)]; }
  LeftOutCounts& operator+=(const LeftOutCounts& other) {
    for (std::size_t i = 0; i < REASONS; ++i) counts_[i] += other.counts_[i];
    return *this;
  }
  bool operator==(const LeftOutCounts&) const = default;

 private:
  static constexpr std::size_t index(LeftOut reason) { return static_cast<std::size_t>(reason); }

  std::array<std::uint64_t, REASONS> counts_{};
};

}  // namespace qps::input
