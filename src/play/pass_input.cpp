#include "play/pass_input.hpp"

namespace qps::play {

using kit::Failure;

namespace {

// The player needs a datagram or two ahead of its schedule, not megabytes:
// a small buffer keeps its resident memory down and each read between two
// sends short. A larger record or block makes it grow.
constexpr std::size_t PLAY_READ_BUFFER = std::size_t{64} * 1024;

}  // namespace

PassInput::PassInput(input::CaptureSource source, input::PacketFilters* filters)
    : source_(std::move(source)), filters_(filters) {
  input::DatagramSelector::Filter selects;
  if (filters_ != nullptr) {
    selects = [filters = filters_](LinkType link, std::span<const std::byte> frame) {
      return filters->matches(link, frame);
    };
  }
  selector_ = std::make_unique<input::DatagramSelector>(std::move(selects));
}

Result<PassInput, Failure> PassInput::open(const std::string& path, input::PacketFilters* filters) {
  auto source = input::CaptureSource::open(path, PLAY_READ_BUFFER);
  if (!source) return Unexpected{std::move(source).error()};
  if (filters != nullptr) {
    auto compiled = filters->prepare(source->first_link());
    if (!compiled) return Unexpected{std::move(compiled).error()};
  }
  return PassInput(std::move(*source), filters);
}

Result<std::optional<PassInput::Datagram>, Failure> PassInput::next() {
  const Precision precision = source_.precision();
  for (;;) {
    auto next = source_.next();
    if (!next) return Unexpected{std::move(next).error()};
    if (!*next) {
      selector_->finish();
      return std::optional<Datagram>();
    }
    const input::CaptureRecord& record = **next;
    if (filters_ != nullptr && !filters_->prepared(record.link)) {
      auto compiled = filters_->prepare(record.link);
      if (!compiled) return Unexpected{std::move(compiled).error()};
    }
    const std::int64_t time_ns = capture_time_ns(record.time, precision);
    const auto datagram =
        selector_->add_frame(record.link, record.data, record.original_length, time_ns);
    if (!datagram) continue;
    Datagram found{std::nullopt, datagram->payload};
    if (record.timed) found.time_ns = time_ns;
    return std::optional<Datagram>(found);
  }
}

}  // namespace qps::play
