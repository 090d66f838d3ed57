#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "prepare/fragment_reassembler.hpp"
#include "prepare/frame_decoder.hpp"

namespace qps::prepare {

// Turns the frames of one capture, in file order, into the UDP datagrams to
// write, in the order they become complete, and counts the rest by reason.
// Pure logic: no file, no libpcap.
class DatagramSelector {
 public:
  // Decides on a whole datagram from its frame: the captured frame when it
  // was not fragmented, else the frame rebuilt as if it never had been.
  // Empty: every datagram is selected.
  using Filter = std::function<bool(std::span<const std::byte> frame)>;

  DatagramSelector(LinkType link, Filter filter,
                   std::size_t reassembly_memory = DEFAULT_REASSEMBLY_MEMORY);

  // Takes the next frame, captured at `time_ns`. Returns the datagram it
  // completed when that one is to be written; it views `frame` or the
  // selector's own storage and is valid until the next call.
  std::optional<UdpDatagram> add_frame(std::span<const std::byte> frame,
                                       std::uint32_t original_length, std::int64_t time_ns);

  // Gives up the datagrams still waiting for fragments.
  void finish() { reassembler_.finish(); }

  // What was left out so far, by reason (index: LeftOut).
  std::array<std::uint64_t, LEFT_OUT_KINDS> left_out() const;

 private:
  std::optional<UdpDatagram> select(const UdpDatagram& datagram, std::span<const std::byte> frame);
  void count(LeftOut reason) { ++left_out_[static_cast<std::size_t>(reason)]; }

  LinkType link_;
  Filter filter_;
  FragmentReassembler reassembler_;
  std::array<std::uint64_t, LEFT_OUT_KINDS> left_out_{};
};

}  // namespace qps::prepare
