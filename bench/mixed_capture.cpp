/*
 * Generates a repeatable capture of mixed Ethernet traffic and counts, while writing, what two
 * programs should keep of it. write_mixed_capture compiles the filter, opens the file and adds
 * events until the counted bytes reach the wanted size, then flushes the rest. An event builds one
 * or more frames; each passes through add, which stamps it, appends it to the buffered writer and
 * updates the totals. The totals run ahead of the file, so they describe it only once the last
 * flush has succeeded.
 */
#include "mixed_capture.hpp"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/write_all.hpp"
#include "format/capture_format.hpp"
#include "support/capture_writer.hpp"
#include "support/frame_builder.hpp"

namespace qps::bench {

namespace {

using qps::testing::Bytes;

constexpr std::size_t WRITE_PIECE = std::size_t{1} << 20;
constexpr std::uint32_t SNAPLEN = 262144;
constexpr std::uint32_t FIRST_SECOND = 1700000000;
constexpr std::uint64_t EVENT_GAP_US = 200;
constexpr std::uint16_t ANIMATION_PORT = 9763;
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
constexpr std::size_t IPV4_FRAGMENT_DATA = 1480;  // an Ethernet MTU of 1500
// 1500 less the 40-byte IPv6 header and the 8-byte fragment header is 1452, rounded down to a
// multiple of 8 because fragment offsets count 8-byte units.
constexpr std::size_t IPV6_FRAGMENT_DATA = 1448;

// The values serve as indexes into KIND_SHARES, CAPTURE_KIND_NAMES and the events counts, so all
// four must keep the same order.
enum class Kind { Udp, TaggedUdp, FragmentedIpv4, FragmentedIpv6, Ipv6Udp, Tcp, Icmp, Arp };
// Shares in thousandths of the events, in the order of Kind.
constexpr std::array<unsigned, CAPTURE_KINDS> KIND_SHARES = {780, 40, 30, 10, 20, 80, 20, 20};

// The filter as tcpdump compiles it, through the same libpcap, so that the
// generator knows which frames tcpdump keeps.
class FrameFilter {
 public:
  FrameFilter() : handle_(::pcap_open_dead(DLT_EN10MB, static_cast<int>(SNAPLEN))) {
    ok_ = handle_ != nullptr &&
          ::pcap_compile(handle_, &program_, MIXED_CAPTURE_FILTER, 1, PCAP_NETMASK_UNKNOWN) == 0;
  }
  FrameFilter(const FrameFilter&) = delete;
  FrameFilter& operator=(const FrameFilter&) = delete;
  ~FrameFilter() {
    // The handle can exist without a compiled program, so the two are released under separate
    // conditions.
    if (ok_) ::pcap_freecode(&program_);
    if (handle_ != nullptr) ::pcap_close(handle_);
  }
  bool ok() const { return ok_; }
  bool matches(const Bytes& frame) const {
    pcap_pkthdr header{};
    // Both lengths are the full frame size: the generator never truncates a frame.
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    return ::pcap_offline_filter(&program_, &header,
                                 reinterpret_cast<const u_char*>(frame.data())) != 0;
  }

 private:
  pcap_t* handle_;
  bpf_program program_{};
  bool ok_ = false;
};

// Writes a capture such as tcpdump makes on an Ethernet interface carrying
// an animation feed: mostly UDP datagrams of a few hundred to 1400 bytes, some
// larger ones fragmented, some VLAN-tagged, and unrelated TCP, ICMP and ARP.
// Written piece by piece, so that this process stays small: every child it
// starts later begins as a copy of it, and ru_maxrss counts that copy.
class CaptureGenerator {
 public:
  CaptureGenerator(int fd, const FrameFilter& filter)
      : fd_(fd), filter_(filter), writer_({}, capture_header()) {
    // The writer is built with the file header, so the count starts from what it already holds.
    expected_.bytes = writer_.bytes().size();
  }

  // One event: one record, or several for a fragmented datagram.
  bool add_event() {
    const Kind kind = next_kind();
    ++expected_.events[static_cast<std::size_t>(kind)];
    // add moves the clock one more microsecond per frame, so if the first event has one frame, it
    // is stamped 201 us and the next event starts at 402 us.
    time_us_ += EVENT_GAP_US;
    switch (kind) {
      case Kind::Udp:
      case Kind::TaggedUdp: {
        const Bytes payload = next_payload(between(300, 1400));
        const Bytes packet = qps::testing::ipv4(next_ipv4(17), udp_of(payload));
        if (kind == Kind::Udp) {
          add(qps::testing::ethernet(ETHERTYPE_IPV4, packet), payload.size());
        } else {
          // tcpdump's `udp` does not look inside tags, so neither program keeps these.
          add(qps::testing::ethernet(ETHERTYPE_IPV4, packet, {ETHERTYPE_VLAN}), std::nullopt);
        }
        break;
      }
      case Kind::FragmentedIpv4: {
        // With the 8-byte UDP header the smallest datagram is 1481 bytes, one more than a fragment
        // carries, so all of them split.
        const Bytes payload = next_payload(between(1473, 8000));
        qps::testing::Ipv4 header = next_ipv4(17);
        header.identification = next_identification_++;
        add_fragments(qps::testing::ipv4_fragments(header, udp_of(payload), IPV4_FRAGMENT_DATA),
                      ETHERTYPE_IPV4, payload.size());
        break;
      }
      case Kind::FragmentedIpv6: {
        // As for IPv4, the lower bound forces a split: 1441 + 8 = 1449, one more than
        // IPV6_FRAGMENT_DATA.
        const Bytes payload = next_payload(between(1441, 6000));
        add_fragments(qps::testing::ipv6_fragments(next_ipv6(), next_identification_++,
                                                   udp_of(payload), IPV6_FRAGMENT_DATA),
                      ETHERTYPE_IPV6, payload.size());
        break;
      }
      case Kind::Ipv6Udp: {
        const Bytes payload = next_payload(between(300, 1200));
        add(qps::testing::ethernet(ETHERTYPE_IPV6,
                                   qps::testing::ipv6(next_ipv6(), udp_of(payload))),
            payload.size());
        break;
      }
      case Kind::Tcp: {
        // A 20-byte header (data offset 5, ACK) before the data.
        Bytes segment = next_payload(20 + between(0, 1440));
        // The other 18 header bytes stay pseudo-random, ports and checksum included.
        segment[12] = std::byte{0x50};
        segment[13] = std::byte{0x10};
        add(qps::testing::ethernet(ETHERTYPE_IPV4, qps::testing::ipv4(next_ipv4(6), segment)),
            std::nullopt);
        break;
      }
      case Kind::Icmp: {
        Bytes echo = next_payload(64);
        // Type 8 and code 0 make an echo request; the remaining 62 bytes stay pseudo-random.
        echo[0] = std::byte{8};
        echo[1] = std::byte{0};
        add(qps::testing::ethernet(ETHERTYPE_IPV4, qps::testing::ipv4(next_ipv4(1), echo)),
            std::nullopt);
        break;
      }
      case Kind::Arp: {
        Bytes request = next_payload(28);
        // Hardware type 1, protocol type 0x0800, address lengths 6 and 4, operation 1 (request).
        // The 20 address bytes that follow stay pseudo-random.
        const std::array<std::uint8_t, 8> fixed = {0, 1, 8, 0, 6, 4, 0, 1};
        for (std::size_t i = 0; i < fixed.size(); ++i) request[i] = std::byte{fixed[i]};
        add(qps::testing::ethernet(ETHERTYPE_ARP, request), std::nullopt);
        break;
      }
    }
    // Tested once per event, so a piece can exceed 1 MiB by part of the last event's frames.
    if (writer_.bytes().size() < WRITE_PIECE) return true;
    return flush();
  }

  bool flush() {
    const std::string piece = writer_.take();
    return qps::write_all(fd_, piece).has_value();
  }

  const MixedCapture& expected() const { return expected_; }

 private:
  static qps::testing::CaptureHeader capture_header() {
    qps::testing::CaptureHeader header;
    header.snaplen = SNAPLEN;
    return header;
  }

  // Takes the shares off a pick of 0 to 999 until it falls inside one: 830 less 780 leaves 50,
  // less 40 leaves 10, which is under 30, so FragmentedIpv4. The shares add up to 1000, so the
  // loop always finds a kind.
  Kind next_kind() {
    unsigned pick = between(0, 999);
    for (std::size_t kind = 0; kind < CAPTURE_KINDS; ++kind) {
      if (pick < KIND_SHARES[kind]) return static_cast<Kind>(kind);
      pick -= KIND_SHARES[kind];
    }
    return Kind::Udp;
  }

  // Both ends are included; `high` must not be below `low`.
  unsigned between(unsigned low, unsigned high) {
    return low + static_cast<unsigned>(random_() % (high - low + 1));
  }

  // Varied bytes, eight at a time: animation data compresses poorly.
  Bytes next_payload(std::size_t size) {
    Bytes payload(size);
    // One draw seeds a 64-bit congruential sequence that wraps on overflow and steps once per
    // eight bytes, so a payload costs a single draw whatever its size.
    std::uint64_t word = random_();
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 8 == 0) word = word * 6364136223846793005u + 1442695040888963407u;
      payload[i] = static_cast<std::byte>((word >> (8 * (i % 8))) & 0xFFu);
    }
    return payload;
  }

  Bytes udp_of(const Bytes& payload) {
    return qps::testing::udp(static_cast<std::uint16_t>(40000 + between(0, 3)), ANIMATION_PORT,
                             payload);
  }

  qps::testing::Ipv4 next_ipv4(std::uint8_t protocol) {
    constexpr std::array<const char*, 4> SOURCES = {"198.18.0.10", "198.18.0.11", "198.18.0.12",
                                                    "198.18.0.13"};
    qps::testing::Ipv4 header;
    header.source = SOURCES[between(0, 3)];
    header.destination = "198.18.1.2";
    header.protocol = protocol;
    header.identification = next_identification_++;
    return header;
  }

  qps::testing::Ipv6 next_ipv6() {
    qps::testing::Ipv6 header;
    header.source = "2001:db8::10";
    header.destination = "2001:db8:1::2";
    return header;
  }

  void add_fragments(const std::vector<Bytes>& packets, std::uint16_t ethertype,
                     std::size_t payload) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // The datagram counts once, with the fragment that completes it.
      add(qps::testing::ethernet(ethertype, packets[i]),
          i + 1 == packets.size() ? std::optional<std::size_t>(payload) : std::nullopt);
    }
  }

  // `kept_payload`: the payload's size when the companion writes a datagram
  // for this frame.
  void add(const Bytes& frame, std::optional<std::size_t> kept_payload) {
    // Stepping per frame gives the fragments of one datagram distinct, rising time stamps.
    const std::uint64_t time = ++time_us_;
    writer_.record(static_cast<std::uint32_t>(FIRST_SECOND + time / 1000000),
                   static_cast<std::uint32_t>(time % 1000000),
                   std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    ++expected_.records;
    expected_.bytes += RECORD_HEADER_LEN + frame.size();
    if (kept_payload) {
      ++expected_.datagrams;
      // The prepared record's size follows from the payload, not from the frame's own headers, and
      // a fragmented datagram makes one such record.
      expected_.prepared_bytes += RECORD_HEADER_LEN + HEADER_STRIP_LEN + *kept_payload;
    }
    // Asked of each frame separately, so a fragmented datagram may add several matching records
    // but only one datagram.
    if (filter_.matches(frame)) {
      ++expected_.matching_records;
      expected_.matching_bytes += RECORD_HEADER_LEN + frame.size();
    }
  }

  int fd_;
  // Held by reference, like the descriptor that is not owned here: both must outlive the
  // generator.
  const FrameFilter& filter_;
  qps::testing::CaptureWriter writer_;
  // The fixed seed makes each run draw the same sequence.
  std::mt19937_64 random_{20260611};
  std::uint64_t time_us_ = 0;
  std::uint16_t next_identification_ = 1;
  // The two output sizes start at one file header each; `bytes` is set by the constructor.
  MixedCapture expected_{0, 0, {}, 0, FILE_HEADER_LEN, 0, FILE_HEADER_LEN};
};

}  // namespace

std::optional<MixedCapture> write_mixed_capture(const std::string& path, std::uint64_t size,
                                                const volatile std::sig_atomic_t& stop) {
  const FrameFilter filter;
  if (!filter.ok()) {
    std::fprintf(stderr, "prepare_bench: libpcap cannot compile \"%s\"\n", MIXED_CAPTURE_FILTER);
    return std::nullopt;
  }
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) {
    std::perror(path.c_str());
    return std::nullopt;
  }
  CaptureGenerator generator(file.get(), filter);
  while (generator.expected().bytes < size) {
    // The flag is read once per event, so a signal takes effect before the next one; the partial
    // file stays on disk.
    if (stop != 0 || !generator.add_event()) return std::nullopt;
  }
  // The last piece, under 1 MiB, is still only in memory at this point.
  if (!generator.flush()) {
    std::perror(path.c_str());
    return std::nullopt;
  }
  return generator.expected();
}

}  // namespace qps::bench
