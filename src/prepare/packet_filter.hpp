#pragma once

// The filter expression, compiled by libpcap for each link type the input
// holds frames of, and run on whole datagrams.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "prepare/prepare_error.hpp"

struct bpf_program;

namespace qps::prepare {

// One expression, compiled once per link type as frames of it come.
// Move-only.
class PacketFilters {
 public:
  explicit PacketFilters(std::string expression);
  PacketFilters(PacketFilters&&) noexcept;
  PacketFilters& operator=(PacketFilters&&) = delete;
  PacketFilters(const PacketFilters&) = delete;
  PacketFilters& operator=(const PacketFilters&) = delete;
  ~PacketFilters();

  // Compiles the expression for frames of `link`, unless it was. Fails with
  // a Filter error that names the expression (and the link type, when it
  // compiled for another one before).
  Result<void, PrepareError> prepare(LinkType link);
  bool prepared(LinkType link) const { return programs_[index(link)] != nullptr; }

  // Whether the program for `link`, which must be prepared, accepts
  // `frame`, taken as captured whole.
  bool matches(LinkType link, std::span<const std::byte> frame) const;

 private:
  struct Free {
    void operator()(bpf_program* program) const;
  };
  static std::size_t index(LinkType link) { return static_cast<std::size_t>(link); }

  std::string expression_;
  std::array<std::unique_ptr<bpf_program, Free>, std::size(DECODED_LINK_TYPES)> programs_;
};

}  // namespace qps::prepare
