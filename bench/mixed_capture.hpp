#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qps::bench {

// The filter both programs run over the capture. What a generated capture
// says each program keeps holds for this filter only.
inline constexpr const char* MIXED_CAPTURE_FILTER = "udp";

// The kinds of traffic in the capture, each made of one record or, for a
// fragmented datagram, several.
inline constexpr std::size_t CAPTURE_KINDS = 8;
inline constexpr std::array<const char*, CAPTURE_KINDS> CAPTURE_KIND_NAMES = {
    "IPv4 UDP datagrams",  "802.1Q-tagged IPv4 UDP datagrams",
    "fragmented IPv4 UDP", "fragmented IPv6 UDP",
    "IPv6 UDP datagrams",  "TCP segments",
    "ICMP echo requests",  "ARP requests",
};

// What the generator wrote, and so what each program must write with
// MIXED_CAPTURE_FILTER.
struct MixedCapture {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::array<std::uint64_t, CAPTURE_KINDS> events{};  // index: CAPTURE_KIND_NAMES
  std::uint64_t datagrams = 0;                        // the companion keeps
  std::uint64_t prepared_bytes = 0;                   // its output's size
  std::uint64_t matching_records = 0;                 // tcpdump keeps: frames the filter matches
  std::uint64_t matching_bytes = 0;                   // its output's size
};

// Writes to `path` a classic little-endian Ethernet capture of at least
// `size` bytes, such as tcpdump makes of an animation feed: mostly UDP
// datagrams of 300 to 1400 bytes, some larger ones fragmented (IPv4 and
// IPv6), some VLAN-tagged, and unrelated TCP, ICMP and ARP; the same bytes
// every time. Returns what it wrote, or nothing after a message on standard
// error when writing failed, or when `stop` became non-zero (a signal).
std::optional<MixedCapture> write_mixed_capture(const std::string& path, std::uint64_t size,
                                                const volatile std::sig_atomic_t& stop);

}  // namespace qps::bench
