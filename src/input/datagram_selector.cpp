/*
 * Turns each decoded frame into one of three outcomes: a reason to leave it out, a whole datagram
 * or a fragment. Whole datagrams go straight to select(); fragments pass through the reassembler
 * first, and what it completes meets the same filter and size limit. Counts are kept both here and
 * in the reassembler until left_out() adds them.
 */
#include "input/datagram_selector.hpp"

#include <utility>

namespace qps::input {

DatagramSelector::DatagramSelector(Filter filter, std::size_t max_payload,
                                   std::size_t reassembly_memory)
    : filter_(std::move(filter)), max_payload_(max_payload), reassembler_(reassembly_memory) {}

std::optional<output::UdpDatagram> DatagramSelector::select(LinkType link,
                                                            const output::UdpDatagram& datagram,
                                                            std::span<const std::byte> frame) {
  // Calling an empty std::function would throw, hence the first test. Filtering precedes the size
  // check, so an oversized datagram the filter rejects counts once, as Filtered.
  if (filter_ && !filter_(link, frame)) {
    left_out_.add(LeftOut::Filtered);
    return std::nullopt;
  }
  if (datagram.payload.size() > max_payload_) {
    left_out_.add(LeftOut::TooLarge);
    return std::nullopt;
  }
  return datagram;
}

std::optional<output::UdpDatagram> DatagramSelector::add_frame(LinkType link,
                                                               std::span<const std::byte> frame,
                                                               std::uint32_t original_length,
                                                               std::int64_t time_ns) {
  const Decoded decoded = decode_frame(link, frame, original_length);
  if (const auto* reason = std::get_if<LeftOut>(&decoded)) {
    left_out_.add(*reason);
    return std::nullopt;
  }
  if (const auto* datagram = std::get_if<output::UdpDatagram>(&decoded)) {
    return select(link, *datagram, frame);
  }
  // No count is added here when a fragment completes nothing.
  const std::optional<Reassembled> whole = reassembler_.add(std::get<Fragment>(decoded), time_ns);
  if (!whole) return std::nullopt;
  // Uses the link of the rebuilt frame, which can differ from this fragment's.
  return select(whole->link, whole->datagram, whole->frame);
}

LeftOutCounts DatagramSelector::left_out() const {
  // Sums into a copy, so repeated calls don't count the reassembler's share twice.
  LeftOutCounts total = left_out_;
  total += reassembler_.left_out();
  return total;
}

}  // namespace qps::input
