// Drives the companion's decoding, reassembly and selection over arbitrary
// classic captures of every link type it reads, and checks what comes out.
//
// Input: a classic pcap file (either byte order). A link type it does not
// read picks one by its value modulo their number, so that every mutation
// reaches a decoder. Records are taken as stored, cut at the end of the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "prepare/capture_check.hpp"
#include "prepare/datagram_selector.hpp"
#include "prepare/output_record.hpp"

namespace {

using qps::prepare::Decoded;
using qps::prepare::LinkType;
using qps::prepare::UdpDatagram;

// Small, so that eviction is reached with small inputs.
constexpr std::size_t FUZZ_REASSEMBLY_MEMORY = 16 * 1024;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "prepare decoder invariant violated: %s\n", what);
  std::abort();
}

std::uint32_t field(const std::uint8_t* at, bool big_endian) {
  if (big_endian) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
  }
  return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[1]} << 8) |
         at[0];
}

LinkType link_of(std::uint32_t linktype) {
  switch (linktype) {
    case 0:
      return LinkType::Null;
    case 1:
      return LinkType::Ethernet;
    case 101:
      return LinkType::Raw;
    case 108:
      return LinkType::Loop;
    case 113:
      return LinkType::LinuxCooked;
    case 228:
      return LinkType::RawIpv4;
    case 229:
      return LinkType::RawIpv6;
    case 276:
      return LinkType::LinuxCooked2;
    default:
      return static_cast<LinkType>(linktype % 8);
  }
}

// A written record must give back the datagram: the replay's cut leaves
// exactly the payload, and the headers decode to the same ports.
void check_output(const UdpDatagram& datagram) {
  require(datagram.payload.size() <= qps::prepare::MAX_OUTPUT_PAYLOAD, "payload over the limit");
  std::vector<std::byte> record;
  qps::prepare::append_record(record, {}, datagram);
  const auto frame = std::span<const std::byte>(record).subspan(16);
  const Decoded decoded =
      qps::prepare::decode_frame(LinkType::Null, frame, static_cast<std::uint32_t>(frame.size()));
  const auto* again = std::get_if<UdpDatagram>(&decoded);
  require(again != nullptr, "output record does not decode");
  require(again->payload_offset == 32, "output payload not after 32 bytes");
  require(again->source_port == datagram.source_port &&
              again->destination_port == datagram.destination_port,
          "output ports differ");
  require(std::equal(again->payload.begin(), again->payload.end(), datagram.payload.begin(),
                     datagram.payload.end()),
          "output payload differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  const bool big_endian = data[0] == 0xA1;
  const LinkType link = link_of(field(data + 20, big_endian));

  // Every frame the filter sees, fragmented or not, holds the whole datagram.
  bool select = true;
  auto filter = [link, &select](std::span<const std::byte> frame) {
    const Decoded decoded =
        qps::prepare::decode_frame(link, frame, static_cast<std::uint32_t>(frame.size()));
    require(std::holds_alternative<UdpDatagram>(decoded), "filtered frame holds no datagram");
    select = !select;
    return select;
  };
  qps::prepare::DatagramSelector selector(link, filter, FUZZ_REASSEMBLY_MEMORY);

  std::size_t at = 24;
  std::int64_t time = 0;
  while (at + 16 <= size) {
    const std::uint32_t caplen = field(data + at + 8, big_endian);
    const std::uint32_t original = field(data + at + 12, big_endian);
    time += field(data + at, big_endian) % 4;
    at += 16;
    const std::size_t length = std::min<std::size_t>(caplen, size - at);
    const std::span frame(reinterpret_cast<const std::byte*>(data + at), length);
    at += length;
    (void)qps::prepare::check_record(link, frame, original);
    if (auto datagram = selector.add_frame(frame, original, time * 1'000'000'000)) {
      check_output(*datagram);
    }
  }
  selector.finish();
  return 0;
}
