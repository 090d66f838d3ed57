#include "play/pass_input.hpp"

#include <limits>

#include "play/play_clock.hpp"

namespace qps::play {

using kit::Failure;

namespace {

// The player needs a datagram or two ahead of its schedule, not megabytes:
// a small buffer keeps its resident memory down and each read between two
// sends short. A larger record or block makes it grow.
constexpr std::size_t PLAY_READ_BUFFER = std::size_t{64} * 1024;

// Records read between two looks at the clock: a look costs about as much
// as decoding a record, and a few records take microseconds.
constexpr std::uint64_t RECORDS_PER_LOOK = 8;

}  // namespace

PassInput::PassInput(input::CaptureSource source, input::PacketFilters* filters, CapturePart part,
                     std::size_t max_payload)
    : source_(std::move(source)), filters_(filters), part_(part) {
  input::DatagramSelector::Filter selects;
  if (filters_ != nullptr) {
    selects = [filters = filters_](LinkType link, std::span<const std::byte> frame) {
      return filters->matches(link, frame);
    };
  }
  selector_ = std::make_unique<input::DatagramSelector>(std::move(selects), max_payload);
}

Result<PassInput, Failure> PassInput::open(const std::string& path, input::PacketFilters* filters,
                                           CapturePart part, std::size_t max_payload) {
  auto source = input::CaptureSource::open(path, PLAY_READ_BUFFER);
  if (!source) return Unexpected{std::move(source).error()};
  if (filters != nullptr) {
    auto compiled = filters->prepare(source->first_link());
    if (!compiled) return Unexpected{std::move(compiled).error()};
  }
  return PassInput(std::move(*source), filters, part, max_payload);
}

Result<PassInput::Step, Failure> PassInput::next(Nanoseconds deadline, Datagram& into) {
  const Precision precision = source_.precision();
  const bool timed = deadline != Nanoseconds::max();
  if (ended_) return Step::End;
  // A look before the first record too: the deadline may have come.
  std::uint64_t unlooked = 0;
  for (;;) {
    if (timed && unlooked-- == 0) {
      if (monotonic_now() >= deadline) return Step::Later;
      unlooked = RECORDS_PER_LOOK - 1;
    }
    auto next = source_.next();
    if (!next) return Unexpected{std::move(next).error()};
    if (!*next) {
      selector_->finish();
      ended_ = true;
      return Step::End;
    }
    const input::CaptureRecord& record = **next;
    if (filters_ != nullptr && !filters_->prepared(record.link)) {
      auto compiled = filters_->prepare(record.link);
      if (!compiled) return Unexpected{std::move(compiled).error()};
    }
    std::optional<CaptureTime> time;
    if (record.timed) {
      time = capture_time(record.time, precision);
      if (!part_clock_) part_clock_.emplace(*time);
    }
    const auto datagram = selector_->add_frame(record.link, record.data, record.original_length,
                                               capture_time_ns(record.time, precision));
    if (!datagram) continue;
    ++seen_;
    last_offset_ = part_clock_ ? part_clock_->add(time) : Nanoseconds(0);
    if (part_.from && last_offset_ < *part_.from) continue;
    // The part's clock never goes back: nothing after this is in the part.
    if (part_.to && last_offset_ >= *part_.to) {
      ended_ = true;
      return Step::End;
    }
    into.offset = schedule_.add(time);
    into.datagram = *datagram;
    return Step::Datagram;
  }
}

}  // namespace qps::play
