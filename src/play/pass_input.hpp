#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "prepare/capture_source.hpp"
#include "prepare/datagram_selector.hpp"
#include "prepare/packet_filter.hpp"
#include "prepare/prepare_error.hpp"

namespace qps::play {

// One pass over the capture, through the companion's stages: source,
// decoder, reassembler and selector. Whatever it reads, pcap or pcapng of
// any link type the companion decodes, it hands out the whole UDP datagrams
// that the filter selects, in capture order.
class PassInput {
 public:
  struct Datagram {
    std::optional<std::int64_t> time_ns;  // none: the record had no time
    // Views the stages' buffers; valid until the next call of next().
    std::span<const std::byte> payload;
  };

  // Opens `path` and compiles `filters` (none: every datagram) for its first
  // link type, so that a bad file or expression is told before anything is
  // sent. `filters` must outlive the pass. Fails with the companion's error.
  static Result<PassInput, prepare::PrepareError> open(const std::string& path,
                                                       prepare::PacketFilters* filters);

  // The next datagram, or nullopt at the end of the capture. Fails with the
  // companion's error (Interrupted when a signal came while reading).
  Result<std::optional<Datagram>, prepare::PrepareError> next();

 private:
  PassInput(prepare::CaptureSource source, prepare::PacketFilters* filters);

  prepare::CaptureSource source_;
  prepare::PacketFilters* filters_;
  // On the heap: the reassembler inside cannot move.
  std::unique_ptr<prepare::DatagramSelector> selector_;
};

}  // namespace qps::play
