/*
 * Sorts captured frames into UDP datagrams to write and counts of what was left out. add_frame()
 * decodes a frame, sends fragments through the reassembler and decodes the rebuilt whole again;
 * both routes end in select(), which applies the filter and the size limit.
 */
#include "prepare/datagram_selector.hpp"

#include <utility>

#include "format/capture_format.hpp"

namespace qps::prepare {

DatagramSelector::DatagramSelector(LinkType link, Filter filter, std::size_t reassembly_memory)
    : link_(link), filter_(std::move(filter)), reassembler_(reassembly_memory) {}

std::optional<UdpDatagram> DatagramSelector::select(const UdpDatagram& datagram,
                                                    std::span<const std::byte> frame) {
  // The filter comes first, so a datagram that fails both tests counts once, as Filtered. A
  // payload of exactly MAX_REPLAY_PAYLOAD passes.
  if (filter_ && !filter_(frame)) {
    count(LeftOut::Filtered);
    return std::nullopt;
  }
  // A record the replay cannot read would stop it.
  if (datagram.payload.size() > MAX_REPLAY_PAYLOAD) {
    count(LeftOut::TooLarge);
    return std::nullopt;
  }
  return datagram;
}

std::optional<UdpDatagram> DatagramSelector::add_frame(std::span<const std::byte> frame,
                                                       std::uint32_t original_length,
                                                       std::int64_t time_ns) {
  const Decoded decoded = decode_frame(link_, frame, original_length);
  if (const auto* reason = std::get_if<LeftOut>(&decoded)) {
    count(*reason);
    return std::nullopt;
  }
  if (const auto* datagram = std::get_if<UdpDatagram>(&decoded)) return select(*datagram, frame);

  const std::optional<Reassembled> whole = reassembler_.add(std::get<Fragment>(decoded), time_ns);
  // Nothing is counted here: the reassembler keeps its own tally of the datagrams it gives up.
  if (!whole) return std::nullopt;
  const Decoded inner = decode_reassembled(whole->key.addresses, whole->next_header,
                                           whole->frame.subspan(whole->data_offset));
  if (const auto* reason = std::get_if<LeftOut>(&inner)) {
    count(*reason);
    return std::nullopt;
  }
  UdpDatagram datagram = std::get<UdpDatagram>(inner);
  datagram.ip_offset = 0;
  // The inner offset starts at the fragmentable part: with data_offset 34 and an 8-byte UDP
  // header, the payload starts at 42.
  datagram.payload_offset += whole->data_offset;
  return select(datagram, whole->frame);
}

std::array<std::uint64_t, LEFT_OUT_KINDS> DatagramSelector::left_out() const {
  std::array<std::uint64_t, LEFT_OUT_KINDS> total = left_out_;
  // Adds into a copy, so repeated calls do not count the reassembler's share twice.
  for (std::size_t i = 0; i < LEFT_OUT_KINDS; ++i) total[i] += reassembler_.left_out()[i];
  return total;
}

}  // namespace qps::prepare
