#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "input/capture_source.hpp"
#include "input/datagram_selector.hpp"
#include "input/packet_filter.hpp"
#include "kit/failure.hpp"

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
  static Result<PassInput, kit::Failure> open(const std::string& path,
                                              input::PacketFilters* filters);

  // The next datagram, or nullopt at the end of the capture. Fails with the
  // companion's error (Interrupted when a signal came while reading).
  Result<std::optional<Datagram>, kit::Failure> next();

 private:
  PassInput(input::CaptureSource source, input::PacketFilters* filters);

  input::CaptureSource source_;
  input::PacketFilters* filters_;
  // On the heap: the reassembler inside cannot move.
  std::unique_ptr<input::DatagramSelector> selector_;
};

}  // namespace qps::play
