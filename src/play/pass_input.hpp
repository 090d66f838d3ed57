#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "input/capture_source.hpp"
#include "input/datagram_selector.hpp"
#include "input/packet_filter.hpp"
#include "kit/failure.hpp"
#include "play/play_schedule.hpp"

namespace qps::play {

// The part of a capture to play: from and to offsets from its first
// record's time, `to` not included; none: from the start, to the end.
struct CapturePart {
  std::optional<Nanoseconds> from;
  std::optional<Nanoseconds> to;
};

// One pass over the part of the capture to play, through the companion's
// stages: source, decoder, reassembler and selector. Whatever it reads,
// pcap or pcapng of any link type the companion decodes, it hands out the
// whole UDP datagrams that the filter selects, in capture order, each with
// its offset into the pass.
class PassInput {
 public:
  struct Datagram {
    // From the part's first datagram, never backwards (see CaptureTimeline).
    Nanoseconds offset{0};
    // Views the stages' buffers; valid until the next call of next().
    output::UdpDatagram datagram;
  };
  enum class Step {
    Datagram,  // one more is in `into`
    Later,     // the deadline came before the next datagram was found
    End,       // the capture, or the part, has ended
  };

  // Opens `path` and compiles `filters` (none: every datagram) for its first
  // link type, so that a bad file or expression is told before anything is
  // sent. Datagrams of more than `max_payload` bytes are left out.
  // `filters` must outlive the pass. Fails with the companion's error.
  static Result<PassInput, kit::Failure> open(const std::string& path,
                                              input::PacketFilters* filters, CapturePart part,
                                              std::size_t max_payload);

  // The next datagram of the part, or Later once CLOCK_MONOTONIC reaches
  // `deadline` (looked at between records, so that reading never holds up
  // a datagram that is due), or End. Fails with the companion's error
  // (Interrupted when a signal came while reading).
  Result<Step, kit::Failure> next(Nanoseconds deadline, Datagram& into);

  // What was left out so far, by reason.
  input::LeftOutCounts left_out() const { return selector_->left_out(); }
  // Whether the capture ended inside a record (cut off while written).
  bool cut_off() const { return source_.cut_off(); }
  // Datagrams found so far, in the part or not, and the offset from the
  // capture's first record of the last one.
  std::uint64_t datagrams_seen() const { return seen_; }
  Nanoseconds last_offset() const { return last_offset_; }

 private:
  PassInput(input::CaptureSource source, input::PacketFilters* filters, CapturePart part,
            std::size_t max_payload);

  input::CaptureSource source_;
  input::PacketFilters* filters_;
  CapturePart part_;
  // On the heap: the reassembler inside cannot move.
  std::unique_ptr<input::DatagramSelector> selector_;
  std::optional<CaptureTimeline> part_clock_;  // from the first timed record
  CaptureTimeline schedule_;                   // from the part's first datagram
  bool ended_ = false;
  std::uint64_t seen_ = 0;
  Nanoseconds last_offset_{0};
};

}  // namespace qps::play
