#pragma once

// The replay's fixed pace, which ignores the capture's own times: what a
// pass waits after each datagram and between passes, and how long one pass
// over a capture therefore lasts.

#include <chrono>
#include <cstdint>

namespace qps {

// The pause after every datagram.
inline constexpr std::chrono::milliseconds PACKET_INTERVAL{5};
// The pause between two passes over the capture.
inline constexpr std::chrono::milliseconds PASS_INTERVAL{500};

// A pause ends on the next whole millisecond after its length, and the send
// before it takes part of one: in practice a datagram leaves every 6 ms.
inline constexpr std::chrono::milliseconds DATAGRAM_PERIOD =
    PACKET_INTERVAL + std::chrono::milliseconds{1};

// The length of one pass over a capture of `datagrams` records, from its
// first datagram to the first of the next pass.
constexpr std::chrono::milliseconds replay_pass_length(std::uint64_t datagrams) {
  return DATAGRAM_PERIOD * static_cast<std::int64_t>(datagrams) + PASS_INTERVAL;
}

}  // namespace qps
