/*
 * Compiles one filter expression with libpcap, separately for each link type, because the offsets
 * a program reads depend on the link header. prepare() fills the slot of a link type once, and
 * matches() runs the program in that slot, so prepare() must have succeeded for the link type
 * first. The programs belong to the object and are freed with it.
 */
#include "prepare/packet_filter.hpp"

#include <pcap/pcap.h>

#include <algorithm>

#include "format/capture_format.hpp"

namespace qps::prepare {

namespace {

// libpcap's own number for a link type, which pcap_open_dead takes; it
// differs from the file value for raw IP.
int library_number(LinkType link) {
  switch (link) {
    case LinkType::Null:
      return DLT_NULL;
    case LinkType::Loop:
      return DLT_LOOP;
    case LinkType::Ethernet:
      return DLT_EN10MB;
    case LinkType::LinuxCooked:
      return DLT_LINUX_SLL;
    case LinkType::LinuxCooked2:
      return DLT_LINUX_SLL2;
    case LinkType::Raw:
      return DLT_RAW;
    case LinkType::RawIpv4:
      return DLT_IPV4;
    case LinkType::RawIpv6:
      return DLT_IPV6;
  }
  // Reached only by a value that is none of the enumerators.
  return DLT_NULL;
}

struct CloseHandle {
  void operator()(pcap_t* handle) const { pcap_close(handle); }
};

}  // namespace

void PacketFilters::Free::operator()(bpf_program* program) const {
  // Frees only the instructions the program points to; the structure itself came from make_unique
  // and is deleted next.
  pcap_freecode(program);
  std::default_delete<bpf_program>()(program);
}

PacketFilters::PacketFilters(std::string expression) : expression_(std::move(expression)) {}

PacketFilters::PacketFilters(PacketFilters&&) noexcept = default;

PacketFilters::~PacketFilters() = default;

Result<void, PrepareError> PacketFilters::prepare(LinkType link) {
  if (prepared(link)) return {};
  // Once the expression has compiled for one link type, a failure concerns the new type, so the
  // error then names it.
  const bool first = std::none_of(programs_.begin(), programs_.end(),
                                  [](const auto& program) { return program != nullptr; });
  std::string subject = "filter \"" + expression_ + "\"";
  if (!first) subject += " for link type " + link_type_text(linktype_value(link));
  // A handle without a device, enough to compile for a link type and snap length. Its deleter
  // closes it on each return below.
  const std::unique_ptr<pcap_t, CloseHandle> handle(
      pcap_open_dead(library_number(link), static_cast<int>(MAX_SNAPLEN)));
  if (!handle) {
    return Unexpected{PrepareError(PrepareError::Kind::Filter, std::move(subject),
                                   "cannot be compiled: out of memory")};
  }
  auto program = std::make_unique<bpf_program>();
  // The 1 asks for optimised code. No netmask is known here, so an expression that tests for IPv4
  // broadcast addresses does not compile.
  if (pcap_compile(handle.get(), program.get(), expression_.c_str(), 1, PCAP_NETMASK_UNKNOWN) !=
      0) {
    return Unexpected{
        PrepareError(PrepareError::Kind::Filter, std::move(subject), pcap_geterr(handle.get()))};
  }
  // Ownership moves only after success, to a pointer whose deleter also frees the instructions.
  programs_[index(link)].reset(program.release());
  return {};
}

bool PacketFilters::matches(LinkType link, std::span<const std::byte> frame) const {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  // Equal lengths present the frame as complete, so length tests in the expression see its
  // captured size.
  header.len = header.caplen;
  return pcap_offline_filter(programs_[index(link)].get(), &header,
                             reinterpret_cast<const u_char*>(frame.data())) != 0;
}

}  // namespace qps::prepare
