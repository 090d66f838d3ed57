#include "input/packet_filter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <vector>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "input/frame_decoder.hpp"

namespace qps::input {

namespace {

struct CloseHandle {
  const PcapLibrary* pcap = nullptr;
  void operator()(pcap_t* handle) const { pcap->close(handle); }
};
using Handle = std::unique_ptr<pcap_t, CloseHandle>;

// A classic file header of link type `linktype` in byte order `order`,
// with no records.
struct EmptyCapture {
  std::array<std::byte, FILE_HEADER_LEN> bytes{};

  EmptyCapture(std::uint32_t linktype, std::endian order) {
    encode_file_header(bytes.data(), Precision::Microseconds, linktype, MAX_SNAPLEN, order);
  }
};

// libpcap compiles some expressions differently for a capture file than
// for a live capture: the loopback family of IPv6 as any system's value,
// and that of NULL in the file's byte order rather than this host's. So the
// handle a program is compiled on reads an empty file of the frame's link
// type and byte order, from memory: it compiles what a capture tool
// compiles for such a file.
Handle file_handle(const PcapLibrary& pcap, EmptyCapture& capture, std::string& error) {
  std::array<char, PCAP_ERRBUF_SIZE> message{};
  std::FILE* file = fmemopen(capture.bytes.data(), capture.bytes.size(), "rb");
  if (file == nullptr) {
    error = "cannot be compiled: out of memory";
    return Handle(nullptr, CloseHandle{&pcap});
  }
  Handle handle(pcap.fopen_offline(file, message.data()), CloseHandle{&pcap});
  if (!handle) {
    std::fclose(file);
    error = std::string("cannot be compiled: ") + message.data();
  }
  return handle;
}

}  // namespace

void PacketFilters::Free::operator()(bpf_program* program) const {
  pcap->freecode(program);
  std::default_delete<bpf_program>()(program);
}

PacketFilters::PacketFilters(std::string expression, PcapLoader pcap)
    : expression_(std::move(expression)), loader_(pcap) {}

PacketFilters::PacketFilters(PacketFilters&&) noexcept = default;

PacketFilters::~PacketFilters() = default;

Result<void, kit::Failure> PacketFilters::prepare(LinkType link) {
  if (prepared(link)) return {};
  if (pcap_ == nullptr) {
    auto loaded = loader_();
    if (!loaded) {
      return Unexpected{kit::Failure(kit::Failure::Kind::Filter, "filter \"" + expression_ + "\"",
                                     "cannot be compiled: " + loaded.error())};
    }
    pcap_ = *loaded;
  }
  constexpr std::endian OTHER_ORDER =
      std::endian::native == std::endian::little ? std::endian::big : std::endian::little;
  if (link == LinkType::Null) {
    auto swapped = compile(link, OTHER_ORDER);
    if (!swapped) return Unexpected{failure(link, std::move(swapped).error())};
    null_swapped_ = std::move(*swapped);
  }
  auto program = compile(link, std::endian::native);
  if (!program) return Unexpected{failure(link, std::move(program).error())};
  programs_[index(link)] = std::move(*program);
  return {};
}

Result<PacketFilters::Program, std::string> PacketFilters::compile(LinkType link,
                                                                   std::endian order) const {
  const PcapLibrary& pcap = *pcap_;
  EmptyCapture capture(linktype_value(link), order);
  std::string error;
  const Handle handle = file_handle(pcap, capture, error);
  if (!handle) return Unexpected{std::move(error)};
  auto program = std::make_unique<bpf_program>();
  if (pcap.compile(handle.get(), program.get(), expression_.c_str(), 1, PCAP_NETMASK_UNKNOWN) !=
      0) {
    return Unexpected{std::string(pcap.geterr(handle.get()))};
  }
  return Program(program.release(), Free{&pcap});
}

kit::Failure PacketFilters::failure(LinkType link, std::string cause) const {
  // An expression that compiles for another link type is sound: what this
  // one lacks is named, whether the file holds one link type or several.
  const bool elsewhere = std::any_of(
      std::begin(DECODED_LINK_TYPES), std::end(DECODED_LINK_TYPES), [this, link](LinkType other) {
        return other != link && (prepared(other) || compile(other, std::endian::native));
      });
  std::string subject = "filter \"" + expression_ + "\"";
  if (elsewhere) subject += " for link type " + link_type_text(linktype_value(link));
  return kit::Failure(kit::Failure::Kind::Filter, std::move(subject), std::move(cause));
}

bool PacketFilters::run(const Program& program, std::span<const std::byte> frame) const {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  return pcap_->offline_filter(program.get(), &header,
                               reinterpret_cast<const u_char*>(frame.data())) != 0;
}

bool PacketFilters::matches(LinkType link, std::span<const std::byte> frame) const {
  if (link == LinkType::Null || link == LinkType::Loop) return matches_loopback(link, frame);
  return run(programs_[index(link)], frame);
}

// The programs test the family as stored in the file: NULL's in the file's
// byte order, LOOP's big-endian, IPv6 as 24, 28 or 30. The family's own
// byte order stands for the file's, as a capture tool writes it. A family
// that the decoder takes as IP and a program would not (Linux's IPv6 value,
// a LOOP family stored little-endian) is rewritten, in a copy, to the value
// the program knows.
bool PacketFilters::matches_loopback(LinkType link, std::span<const std::byte> frame) const {
  const std::optional<LoopbackFamily> family = loopback_family(frame);
  const Program& native = programs_[index(link)];
  if (!family) return run(native, frame);
  const std::endian order = link == LinkType::Loop ? std::endian::big : family->order;
  const Program& program =
      link == LinkType::Null && order != std::endian::native ? null_swapped_ : native;
  if (order == family->order && family->value != FAMILY_INET6_LINUX) return run(program, frame);
  std::vector<std::byte> known(frame.begin(), frame.end());
  store(known.data(), family->value == FAMILY_INET6_LINUX ? FAMILY_INET6_BSD : family->value,
        order);
  return run(program, known);
}

}  // namespace qps::input
