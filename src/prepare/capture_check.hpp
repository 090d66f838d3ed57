#pragma once

// The check: whether the replay sends exactly the UDP payloads of a
// capture, and if not, why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "input/capture_record.hpp"
#include "input/frame_decoder.hpp"
#include "kit/failure.hpp"
#include "output/replay_timing.hpp"

namespace qps::prepare {

// Why the replay would not send exactly a record's UDP payload.
enum class CheckProblem {
  Pcapng,        // the whole file: the replay reads classic pcap only
  ModifiedPcap,  // the whole file: a magic the replay refuses
  CutOffEnd,     // the file ends inside its last record or block
  ShortRecord,   // under 32 bytes: the replay stops
  LargeRecord,   // over the replay's record limit: it stops
  NotUdp,
  Malformed,
  SnapCut,
  Fragment,
  LinkHeader,  // a link header other than 4 bytes
  Ipv6,
  Ipv4Options,
  Trailing,              // bytes after the datagram, such as link padding
  LongerThanSnapLength,  // records read only up to the snap length their file gives
  ZeroTail,  // the file ends in zero bytes where a pcapng block should start, and no block after
  SkippedSection,  // pcapng sections of a version not read, with their packets
};

// A problem of one record. `shift`: payload offset less the 32 bytes the
// replay cuts (positive: header bytes it would send, negative: payload bytes
// it would lose); `detail`: the link header's length, the trailing bytes,
// the file's snap length (0 when each pcapng interface has its own), or the
// zero bytes at the end.
struct RecordProblem {
  CheckProblem problem;
  std::int64_t shift = 0;
  std::uint64_t detail = 0;
  bool operator==(const RecordProblem&) const = default;
};

// Records sharing one problem; a link header's also share its link type.
struct CheckFinding {
  RecordProblem what;
  std::uint32_t linktype = 0;  // the file value, for a LinkHeader problem
  std::uint64_t records = 0;
};

// Where whole UDP datagrams of the capture go, and how many.
struct UdpDestination {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  std::uint64_t datagrams = 0;
  bool operator==(const UdpDestination&) const = default;
};

// The destinations a check tells apart; past them, datagrams to yet another
// are counted in `other_destinations`, so that a capture of a scan stays
// small in memory.
inline constexpr std::size_t MAX_DESTINATIONS = 4096;

struct CheckReport {
  std::uint64_t records = 0;
  std::vector<CheckFinding> findings;  // in the order first met
  // Most datagrams first, then by address and port. Fragments are not
  // reassembled by the check and are not counted.
  std::vector<UdpDestination> destinations;
  std::uint64_t other_destinations = 0;  // datagrams past MAX_DESTINATIONS
  output::RecordedSpan recorded;         // the times of the records the replay sends
  std::string skipped_version;           // of the first pcapng section skipped
  input::CutInside cut_inside = input::CutInside::Nothing;  // for CutOffEnd
  input::ZeroTail zero_tail;                                // for ZeroTail
  bool passed() const { return findings.empty(); }
};

// What keeps the replay from sending exactly this record's UDP payload, if
// anything. Pure, like decode_frame().
std::optional<RecordProblem> check_record(LinkType link, std::span<const std::byte> captured,
                                          std::uint32_t original_length);

// Checks every record of the capture at `path` ("-": standard input), of
// every interface. Fails with an Input or LinkType error, or Interrupted.
Result<CheckReport, kit::Failure> check_capture(const std::string& path);

}  // namespace qps::prepare
