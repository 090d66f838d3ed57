/*
 * Supports player tests from both ends: it turns a described show into a capture file, and it
 * checks what arrived against the same description. The offsets computed from a show are the due
 * times that arrivals are compared with, after scaling by the playback speed. Small helpers launch
 * the player and pick apart what it prints.
 */
#include "support/play_show.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>

#include "support/frame_builder.hpp"

namespace qps::testing {

using std::chrono::nanoseconds;

Launch play_launch(std::vector<std::string> args) {
  return launch_of(QPS_PLAY_BINARY, std::move(args));
}

nanoseconds realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

std::string show_capture(const std::vector<ShowDatagram>& show) {
  std::vector<CapturedFrame> frames;
  for (const ShowDatagram& datagram : show) {
    const Bytes datagram_bytes =
        udp(datagram.source_port, datagram.destination_port, bytes_of(datagram.payload));
    const bool v6 = datagram.destination.find(':') != std::string::npos;
    CapturedFrame frame;
    frame.frame =
        v6 ? ethernet(0x86DD, ipv6({.destination = datagram.destination}, datagram_bytes))
           : ethernet(0x0800, ipv4({.destination = datagram.destination}, datagram_bytes));
    // A time of 2,500,000 becomes second 1700000002 and fraction 500000, which matches the
    // microsecond format that pcap_file() writes by default.
    frame.seconds = static_cast<std::uint32_t>(1'700'000'000 + datagram.time_us / 1'000'000);
    frame.fraction = static_cast<std::uint32_t>(datagram.time_us % 1'000'000);
    frames.push_back(std::move(frame));
  }
  // Link type 1 is Ethernet.
  return pcap_file(1, frames);
}

std::vector<ShowDatagram> numbered_show(std::size_t count, std::int64_t gap_us,
                                        const std::string& tag) {
  std::vector<ShowDatagram> show;
  for (std::size_t i = 0; i < count; ++i) {
    std::string payload = tag + " " + std::to_string(i) + " ";
    // Item 9 gets 333 % 300 = 33 letters 'j'. As 37 and 300 share no factor, the filler lengths
    // repeat only after 300 items.
    payload.append(i * 37 % 300, static_cast<char>('a' + i % 26));
    show.push_back({payload, static_cast<std::int64_t>(i) * gap_us});
  }
  return show;
}

std::vector<nanoseconds> offsets_of(const std::vector<ShowDatagram>& show) {
  std::vector<nanoseconds> offsets;
  nanoseconds offset{0};
  for (const ShowDatagram& datagram : show) {
    // From the first time; a step back is a gap of zero, and the capture's
    // clock goes on from its latest time.
    offset = std::max(
        offset, nanoseconds(std::chrono::microseconds(datagram.time_us - show.front().time_us)));
    // Times of 0, 500, 200 and 700 microseconds give offsets of 0, 500, 500 and 700.
    offsets.push_back(offset);
  }
  return offsets;
}

std::vector<std::string> payloads_of(const std::vector<ShowDatagram>& show) {
  std::vector<std::string> payloads;
  payloads.reserve(show.size());
  for (const ShowDatagram& datagram : show) payloads.push_back(datagram.payload);
  return payloads;
}

std::vector<std::string> payloads_of(const std::vector<UdpReceiver::Datagram>& got) {
  std::vector<std::string> payloads;
  payloads.reserve(got.size());
  for (const UdpReceiver::Datagram& datagram : got) payloads.push_back(datagram.payload);
  return payloads;
}

std::vector<UdpReceiver::Datagram> receive(UdpReceiver& receiver, std::size_t count) {
  std::vector<UdpReceiver::Datagram> got;
  while (got.size() < count) {
    // The timeout applies to each datagram anew, not to the whole batch.
    auto datagram = receiver.receive(TIMEOUT);
    if (!datagram) break;
    got.push_back(std::move(*datagram));
  }
  return got;
}

std::string after_start(const std::string& err) {
  if (err.rfind("quarlo-capture-play: playing ", 0) != 0) return err;
  // If there is no line break, find() returns npos and adding 1 wraps to 0, so the whole text
  // comes back.
  return err.substr(err.find('\n') + 1);
}

long long number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  // stoll() skips leading spaces and stops after the digits, but throws when no number follows the
  // label.
  return std::stoll(text.substr(at + label.size()));
}

void expect_never_early(const std::vector<UdpReceiver::Datagram>& got,
                        const std::vector<nanoseconds>& offsets, nanoseconds start, double speed) {
  // A failed assertion returns from here, which keeps the loop from indexing past the end of
  // `offsets`.
  ASSERT_EQ(offsets.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    // An offset of 100 ms at speed 2 is due 50 ms after `start`.
    const auto due =
        start +
        nanoseconds(static_cast<std::int64_t>(static_cast<double>(offsets[i].count()) / speed));
    EXPECT_GE(got[i].received.count(), (due - CLOCK_TOLERANCE).count());
  }
}

}  // namespace qps::testing
