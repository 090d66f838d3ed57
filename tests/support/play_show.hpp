#pragma once

// What the player's process tests share: shows written as captures, the
// player started on them, what arrives and what it says.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process_harness.hpp"
#include "support/udp_receiver.hpp"

namespace qps::testing {

// Deadlines for what must come; generous, for a machine busy with others.
inline constexpr std::chrono::milliseconds TIMEOUT{20000};
// The receiver stamps on CLOCK_REALTIME, the player schedules on
// CLOCK_MONOTONIC; over a test the two drift apart by far less than this.
inline constexpr std::chrono::nanoseconds CLOCK_TOLERANCE{100'000};

Launch play_launch(std::vector<std::string> args);

std::chrono::nanoseconds realtime_now();

// A datagram of a show, the time it was captured at, from the show's first
// second on, and where it went from where.
struct ShowDatagram {
  std::string payload;
  std::int64_t time_us = 0;
  std::string destination = "198.18.0.2";  // IPv4, or IPv6 with a colon
  std::uint16_t destination_port = 9763;
  std::uint16_t source_port = 8022;
};

// A classic Ethernet capture of the show.
std::string show_capture(const std::vector<ShowDatagram>& show);

// `count` datagrams `gap_us` apart, each of its own size and content.
std::vector<ShowDatagram> numbered_show(std::size_t count, std::int64_t gap_us,
                                        const std::string& tag = "show");

// Each datagram's offset into its pass: the gaps of the capture, where a
// step back in time is a gap of zero.
std::vector<std::chrono::nanoseconds> offsets_of(const std::vector<ShowDatagram>& show);

std::vector<std::string> payloads_of(const std::vector<ShowDatagram>& show);
std::vector<std::string> payloads_of(const std::vector<UdpReceiver::Datagram>& got);

// The next `count` datagrams; fewer when one does not come in time.
std::vector<UdpReceiver::Datagram> receive(UdpReceiver& receiver, std::size_t count);

// What the player said after its first line, which names what it plays
// and where to.
std::string after_start(const std::string& err);

// The number after `label` in `text`, or -1.
long long number_after(const std::string& text, const std::string& label);

// Every arrival of a pass no earlier than its due time: `start`, when the
// pass can have begun at the earliest, plus its offset at `speed`.
void expect_never_early(const std::vector<UdpReceiver::Datagram>& got,
                        const std::vector<std::chrono::nanoseconds>& offsets,
                        std::chrono::nanoseconds start, double speed);

}  // namespace qps::testing
