// Drives the companion's decoding, reassembly and selection over arbitrary
// classic captures of every link type it reads, and checks what comes out.
//
// Input: a classic pcap file (either byte order). A link type it does not
// read picks one by its value, so that every mutation reaches a decoder.
// Records are taken as stored, cut at the end of the input.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <span>
#include <vector>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "input/datagram_selector.hpp"
#include "output/output_record.hpp"
#include "prepare/capture_check.hpp"

namespace {

using qps::LinkType;
using qps::input::Decoded;
using qps::output::UdpDatagram;

// Small, so that eviction is reached with small inputs.
constexpr std::size_t FUZZ_REASSEMBLY_MEMORY = 16 * 1024;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "prepare decoder invariant violated: %s\n", what);
  std::abort();
}

std::uint32_t field(const std::uint8_t* at, std::endian order) {
  return qps::load<std::uint32_t>(reinterpret_cast<const std::byte*>(at), order);
}

// A link type the companion does not decode picks one that it does, so
// that every mutation reaches a decoder.
LinkType link_of(std::uint32_t linktype) {
  if (const auto link = qps::decoded_link_type(linktype)) return *link;
  return qps::DECODED_LINK_TYPES[linktype % std::size(qps::DECODED_LINK_TYPES)];
}

// A written record must give back the datagram: the replay's cut leaves
// exactly the payload, and the headers decode to the same ports.
void check_output(const UdpDatagram& datagram) {
  require(datagram.payload.size() <= qps::MAX_REPLAY_PAYLOAD, "payload over the limit");
  std::vector<std::byte> record;
  qps::output::append_record(record, {}, qps::Precision::Microseconds, datagram);
  const auto frame = std::span<const std::byte>(record).subspan(qps::RECORD_HEADER_LEN);
  const Decoded decoded =
      qps::input::decode_frame(LinkType::Null, frame, static_cast<std::uint32_t>(frame.size()));
  const auto* again = std::get_if<UdpDatagram>(&decoded);
  require(again != nullptr, "output record does not decode");
  require(again->payload_offset == qps::HEADER_STRIP_LEN, "output payload not after the cut");
  require(again->source_port == datagram.source_port &&
              again->destination_port == datagram.destination_port,
          "output ports differ");
  require(std::equal(again->payload.begin(), again->payload.end(), datagram.payload.begin(),
                     datagram.payload.end()),
          "output payload differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qps::FILE_HEADER_LEN) return 0;
  const auto variant = qps::classic_variant(field(data, std::endian::little));
  const std::endian order = variant ? variant->order : std::endian::little;
  const LinkType link = link_of(field(data + 20, order));

  // Every frame the filter sees, fragmented or not, holds the whole datagram.
  bool select = true;
  auto filter = [&select](LinkType frame_link, std::span<const std::byte> frame) {
    const Decoded decoded =
        qps::input::decode_frame(frame_link, frame, static_cast<std::uint32_t>(frame.size()));
    require(std::holds_alternative<UdpDatagram>(decoded), "filtered frame holds no datagram");
    select = !select;
    return select;
  };
  qps::input::DatagramSelector selector(filter, qps::MAX_REPLAY_PAYLOAD, FUZZ_REASSEMBLY_MEMORY);

  std::size_t at = qps::FILE_HEADER_LEN;
  std::int64_t time = 0;
  while (at + qps::RECORD_HEADER_LEN <= size) {
    const std::uint32_t caplen = field(data + at + 8, order);
    const std::uint32_t original = field(data + at + 12, order);
    time += field(data + at, order) % 4;
    at += qps::RECORD_HEADER_LEN;
    const std::size_t length = std::min<std::size_t>(caplen, size - at);
    const std::span frame(reinterpret_cast<const std::byte*>(data + at), length);
    at += length;
    (void)qps::prepare::check_record(link, frame, original);
    if (auto datagram = selector.add_frame(link, frame, original, time * 1'000'000'000)) {
      check_output(*datagram);
    }
  }
  selector.finish();
  return 0;
}
