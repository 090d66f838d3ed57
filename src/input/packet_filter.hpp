#pragma once

// The filter expression, compiled by libpcap for each link type the input
// holds frames of as for reading a capture file, and run on whole
// datagrams. libpcap comes through a PcapLibrary, linked or loaded.

#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "input/pcap_library.hpp"
#include "kit/failure.hpp"

namespace qps::input {

// One expression, compiled once per link type as frames of it come, with
// the libpcap that `pcap` gives on the first compile. Move-only.
class PacketFilters {
 public:
  PacketFilters(std::string expression, PcapLoader pcap);
  PacketFilters(PacketFilters&&) noexcept;
  PacketFilters& operator=(PacketFilters&&) = delete;
  PacketFilters(const PacketFilters&) = delete;
  PacketFilters& operator=(const PacketFilters&) = delete;
  ~PacketFilters();

  // Compiles the expression for frames of `link`, unless it was. Fails with
  // a Filter error that names the expression, and the link type when the
  // expression compiles for another one (then only this link type lacks
  // what it asks for); also when libpcap cannot be had.
  Result<void, kit::Failure> prepare(LinkType link);
  bool prepared(LinkType link) const { return programs_[index(link)] != nullptr; }

  // Whether the program for `link`, which must be prepared, accepts
  // `frame`, taken as captured whole. A NULL or LOOP frame is judged as a
  // capture tool judges it in a file of its family's byte order, with
  // Linux's IPv6 family taken as IPv6 too, as the decoder takes it.
  bool matches(LinkType link, std::span<const std::byte> frame) const;

 private:
  struct Free {
    const PcapLibrary* pcap;  // set with the program; null ones are not freed
    void operator()(bpf_program* program) const;
  };
  using Program = std::unique_ptr<bpf_program, Free>;
  static std::size_t index(LinkType link) { return static_cast<std::size_t>(link); }
  // The program for `link` on a capture file in byte order `order`, or
  // libpcap's cause. libpcap must be loaded.
  Result<Program, std::string> compile(LinkType link, std::endian order) const;
  // A compile's failure for `link`, with its cause.
  kit::Failure failure(LinkType link, std::string cause) const;
  bool run(const Program& program, std::span<const std::byte> frame) const;
  bool matches_loopback(LinkType link, std::span<const std::byte> frame) const;

  std::string expression_;
  PcapLoader loader_;
  const PcapLibrary* pcap_ = nullptr;  // once loaded
  std::array<Program, std::size(DECODED_LINK_TYPES)> programs_;
  // NULL's program for files in the other byte order than this host's.
  Program null_swapped_;
};

}  // namespace qps::input
