#pragma once

// The selector: captured frames in, in file order, the UDP datagrams to
// write out, in the order they become complete; the rest counted by reason.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "input/fragment_reassembler.hpp"
#include "input/frame_decoder.hpp"
#include "input/left_out.hpp"

namespace qps::input {

// Decodes each frame, has fragments reassembled, and keeps the whole UDP
// datagrams that the filter selects and the replay can send. Frames may come
// with different link types (a capture on several interfaces); fragments of
// one datagram are joined whatever link they came over. Pure logic: no
// file, no libpcap.
class DatagramSelector {
 public:
  // Decides on a whole datagram from its frame of `link`: the captured frame
  // when it was not fragmented, else the frame rebuilt as if it never had
  // been, with the link header of its first fragment. Empty: every datagram
  // is selected.
  using Filter = std::function<bool(LinkType link, std::span<const std::byte> frame)>;

  // Datagrams of more than `max_payload` bytes are left out as TooLarge:
  // by default those whose record the replay cannot read.
  explicit DatagramSelector(Filter filter, std::size_t max_payload = MAX_REPLAY_PAYLOAD,
                            std::size_t reassembly_memory = DEFAULT_REASSEMBLY_MEMORY);

  // Takes the next frame, of `link`, captured at `time_ns`. Returns the
  // datagram it completed when that one is to be written; it views `frame`
  // or the selector's own storage and is valid until the next call.
  std::optional<output::UdpDatagram> add_frame(LinkType link, std::span<const std::byte> frame,
                                               std::uint32_t original_length, std::int64_t time_ns);

  // Gives up the datagrams still waiting for fragments.
  void finish() { reassembler_.finish(); }

  // What was left out so far, by reason.
  LeftOutCounts left_out() const;

 private:
  std::optional<output::UdpDatagram> select(LinkType link, const output::UdpDatagram& datagram,
                                            std::span<const std::byte> frame);

  Filter filter_;
  std::size_t max_payload_;
  FragmentReassembler reassembler_;
  LeftOutCounts left_out_;
};

}  // namespace qps::input
