#include "play/play_run.hpp"

#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/interruption.hpp"
#include "kit/progress_line.hpp"
#include "net/address_text.hpp"
#include "net/resolve.hpp"
#include "play/datagram_sender.hpp"
#include "play/pass_input.hpp"
#include "play/play_schedule.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

using kit::Failure;

// How often, at most, refusals are collected and the progress line redrawn:
// rarely enough to cost nothing per datagram.
constexpr std::chrono::milliseconds TEND_INTERVAL{250};
// The longest single sleep, so that a signal that comes just before one is
// seen soon however long the gap in the capture.
constexpr std::chrono::milliseconds LONGEST_SLEEP{100};

Nanoseconds monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + Nanoseconds(now.tv_nsec);
}

// Sleeps until `deadline` on CLOCK_MONOTONIC, or until a signal comes.
void sleep_until(Nanoseconds deadline) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(deadline);
  timespec wake{};
  wake.tv_sec = static_cast<time_t>(seconds.count());
  wake.tv_nsec = static_cast<long>((deadline - seconds).count());
  (void)::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}

PlayError input_error(const Failure& error) {
  return PlayError(PlayError::Kind::Input, error.display());
}

// The addresses of "HOST:PORT", IPv4 first as the replay takes a name's.
Result<std::vector<SocketAddress>, IoError> addresses_of(std::string_view text) {
  if (auto numeric = parse_numeric_socket_address(text)) return std::vector{*numeric};
  auto found = lookup_socket_addresses(std::string(text));
  if (!found) return Unexpected{std::move(found).error()};
  std::stable_partition(found->begin(), found->end(),
                        [](const SocketAddress& address) { return address.family() == AF_INET; });
  return std::move(*found);
}

// Where to bind for "-s": a port alone is every address of `family`.
Result<std::vector<SocketAddress>, IoError> source_addresses(std::string_view text, int family) {
  if (text.find(':') != std::string_view::npos) return addresses_of(text);
  const auto port = parse_decimal(text, 65535);
  if (!port) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
    return Unexpected{IoError::message(IoError::Kind::InvalidInput,
                                       digits ? "invalid port value" : "invalid socket address")};
  }
  return addresses_of((family == AF_INET ? "0.0.0.0:" : "[::]:") + std::string(text));
}

// The socket to the first address of the destination that takes one.
Result<DatagramSender, PlayError> open_sender(const PlayRequest& request) {
  SenderOptions options;
  options.ttl = request.ttl;
  options.broadcast = request.broadcast;
  if (request.interface) {
    options.interface = ::if_nametoindex(request.interface->c_str());
    if (options.interface == 0) {
      return Unexpected{PlayError(PlayError::Kind::Interface, interface_subject(*request.interface),
                                  IoError::from_errno(errno).display())};
    }
  }
  auto destinations = addresses_of(request.destination);
  if (!destinations) {
    return Unexpected{PlayError(PlayError::Kind::Destination,
                                destination_subject(request.destination),
                                destinations.error().display())};
  }
  std::optional<PlayError> last;
  for (const SocketAddress& destination : *destinations) {
    const std::string subject = destination_subject(destination.to_string());
    if (destination.port() == 0) {
      last.emplace(PlayError::Kind::Destination, subject, std::string(PORT_ZERO_CAUSE));
      continue;
    }
    if (request.interface && !is_multicast(destination)) {
      last.emplace(PlayError::Kind::Destination, subject, std::string(INTERFACE_UNICAST_CAUSE));
      continue;
    }
    options.source.reset();
    if (request.source) {
      auto sources = source_addresses(*request.source, destination.family());
      if (!sources) {
        return Unexpected{PlayError(PlayError::Kind::Source, source_subject(*request.source),
                                    sources.error().display())};
      }
      for (const SocketAddress& source : *sources) {
        if (source.family() == destination.family()) {
          options.source = source;
          break;
        }
      }
      if (!options.source) {
        last.emplace(PlayError::Kind::Source, source_subject(*request.source),
                     std::string(SOURCE_FAMILY_CAUSE));
        continue;
      }
    }
    auto sender = DatagramSender::connect(destination, options);
    if (sender) return std::move(*sender);
    const IoError& error = sender.error();
    if (error.os_code() == EACCES && !request.broadcast) {
      last.emplace(PlayError::Kind::Destination, subject, std::string(BROADCAST_CAUSE));
    } else if (options.source && error.os_code() == EADDRINUSE) {
      last.emplace(PlayError::Kind::Source, source_subject(options.source->to_string()),
                   error.display());
    } else {
      last.emplace(PlayError::Kind::Destination, subject, error.display());
    }
  }
  if (last) return Unexpected{std::move(*last)};
  return Unexpected{PlayError(PlayError::Kind::Destination,
                              destination_subject(request.destination), no_address().display())};
}

// What a show holds while it runs.
class Show {
 public:
  Show(const PlayRequest& request, DatagramSender& sender, input::PacketFilters* filters)
      : request_(request), sender_(sender), filters_(filters), progress_(request.show_progress) {
    summary_.top_speed = request.top_speed;
  }
  Show(const Show&) = delete;
  Show& operator=(const Show&) = delete;

  // Plays every pass, the first from `first`; ends early on a signal.
  Result<void, PlayError> run(PassInput first);
  // The summary, once the show has ended.
  PlaySummary take_summary() {
    sender_.collect_refusals();
    summary_.send_failures = sender_.failed();
    summary_.last_failure = sender_.last_failure();
    return std::move(summary_);
  }

 private:
  enum class Fetched { Datagram, End, Stop };

  // Plays one pass; false when a signal asked to stop.
  Result<bool, PlayError> play_pass(PassInput& input);
  // A datagram read, and when it is due.
  struct Pending {
    std::vector<std::byte> payload;
    Nanoseconds due{0};
  };

  // Reads the next datagram into `into` and works out when it is due.
  Result<Fetched, PlayError> fetch(PassInput& input, Pending& into);
  // Sleeps until `deadline`, tending in between; false when a signal came.
  bool pause_until(Nanoseconds deadline);
  void send_batch(std::size_t count);
  // Collects refusals and redraws the progress line when it is time.
  void tend(Nanoseconds now);

  const PlayRequest& request_;
  DatagramSender& sender_;
  input::PacketFilters* filters_;
  PlaySummary summary_;

  CaptureTimeline timeline_;
  Nanoseconds anchor_{0};
  // The next datagram to send, and the one after it, read before they are
  // due so that they go at once.
  Pending now_;
  Pending then_;
  std::array<std::vector<std::byte>, DatagramSender::BATCH> batch_;
  std::array<Nanoseconds, DatagramSender::BATCH> dues_{};
  std::array<std::span<const std::byte>, DatagramSender::BATCH> views_;

  Nanoseconds next_tend_{0};
  kit::ProgressLine progress_;
};

Result<void, PlayError> Show::run(PassInput first) {
  std::optional<PassInput> input(std::move(first));
  for (std::uint64_t pass = 1;; ++pass) {
    ++summary_.passes;
    auto played = play_pass(*input);
    if (!played) return Unexpected{std::move(played).error()};
    if (!*played) return {};
    if (request_.passes != 0 && pass >= request_.passes) return {};
    input.reset();  // the file closed during the pause, so that it can be replaced
    if (!pause_until(monotonic_now() + request_.pass_gap)) return {};
    // Read anew: a file replaced since is played as it is now.
    auto opened = PassInput::open(request_.input, filters_);
    if (!opened) {
      if (opened.error().kind() == Failure::Kind::Interrupted) return {};
      return Unexpected{input_error(opened.error())};
    }
    input.emplace(std::move(*opened));
  }
}

Result<bool, PlayError> Show::play_pass(PassInput& input) {
  timeline_ = CaptureTimeline();
  anchor_ = monotonic_now();
  auto fetched = fetch(input, now_);
  if (!fetched) return Unexpected{std::move(fetched).error()};
  if (*fetched == Fetched::Stop) return false;
  if (*fetched == Fetched::End) {
    return Unexpected{
        PlayError(PlayError::Kind::Input, input::CaptureSource::name_of(request_.input),
                  std::string(request_.filter.empty() ? EMPTY_CAUSE : EMPTY_FILTERED_CAUSE))};
  }
  // The datagram after the one waited for is read before the wait too, so
  // that nothing is parsed between waking and sending.
  fetched = fetch(input, then_);
  if (!fetched) return Unexpected{std::move(fetched).error()};
  for (;;) {
    if (!request_.top_speed) {
      if (!pause_until(now_.due)) return false;
      // A stall (the process stopped, the machine overloaded) moves the
      // rest of the pass rather than turn into a burst.
      const Nanoseconds shift = schedule_shift(now_.due, monotonic_now());
      if (shift.count() > 0) {
        anchor_ += shift;
        now_.due += shift;
        then_.due += shift;
        ++summary_.shifts;
      }
    } else if (interruption() != 0) {
      return false;
    }
    // Everything due by now goes in one batch.
    std::size_t count = 0;
    batch_[count].swap(now_.payload);
    dues_[count++] = now_.due;
    while (*fetched == Fetched::Datagram && count < batch_.size() &&
           (request_.top_speed || then_.due <= monotonic_now())) {
      batch_[count].swap(then_.payload);
      dues_[count++] = then_.due;
      fetched = fetch(input, then_);
      if (!fetched) return Unexpected{std::move(fetched).error()};
    }
    send_batch(count);
    if (*fetched == Fetched::Stop) return false;
    if (*fetched == Fetched::End) return true;
    std::swap(now_, then_);
    fetched = fetch(input, then_);
    if (!fetched) return Unexpected{std::move(fetched).error()};
  }
}

Result<Show::Fetched, PlayError> Show::fetch(PassInput& input, Pending& into) {
  auto next = input.next();
  if (!next) {
    if (next.error().kind() == Failure::Kind::Interrupted) return Fetched::Stop;
    return Unexpected{input_error(next.error())};
  }
  if (!*next) return Fetched::End;
  const PassInput::Datagram& datagram = **next;
  into.payload.assign(datagram.payload.begin(), datagram.payload.end());
  into.due = due_time(anchor_, timeline_.add(datagram.time_ns), request_.speed);
  return Fetched::Datagram;
}

bool Show::pause_until(Nanoseconds deadline) {
  for (;;) {
    if (interruption() != 0) return false;
    const Nanoseconds now = monotonic_now();
    if (now >= deadline) return true;
    tend(now);
    sleep_until(std::min(deadline, now + Nanoseconds(LONGEST_SLEEP)));
  }
}

void Show::send_batch(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) views_[i] = batch_[i];
  const Nanoseconds now = monotonic_now();
  if (!request_.top_speed) {
    for (std::size_t i = 0; i < count; ++i) summary_.lateness.add(now - dues_[i]);
  }
  const Sent sent = sender_.send(std::span(views_.data(), count));
  summary_.bytes += sent.bytes;
  summary_.datagrams += sent.datagrams;
  if (now >= next_tend_) tend(now);
}

void Show::tend(Nanoseconds now) {
  if (now < next_tend_) return;
  next_tend_ = now + Nanoseconds(TEND_INTERVAL);
  sender_.collect_refusals();
  if (!progress_.enabled()) return;
  Progress figures;
  figures.pass = summary_.passes;
  figures.passes = request_.passes;
  figures.datagrams = summary_.datagrams;
  figures.bytes = summary_.bytes;
  figures.shifts = summary_.shifts;
  figures.send_failures = sender_.failed();
  progress_.show(kit::ProgressLine::Clock::now(), progress_text(figures));
}

}  // namespace

Result<PlaySummary, PlayError> play_show(const PlayRequest& request) {
  catch_interruptions();
  // Timers fire at their deadline, not up to 50 µs after it, the default
  // slack: each datagram goes as close to its time as the machine allows.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // The capture and the filter first: a mistake there is told before any
  // socket is opened. libpcap is loaded for a filter only: without one its
  // pages would be most of the player's resident memory.
  std::optional<input::PacketFilters> filters;
  if (!request.filter.empty()) filters.emplace(request.filter, input::loaded_pcap);
  input::PacketFilters* filter = filters ? &*filters : nullptr;
  auto first = PassInput::open(request.input, filter);
  if (!first) return Unexpected{input_error(first.error())};
  auto sender = open_sender(request);
  if (!sender) return Unexpected{std::move(sender).error()};

  const Nanoseconds start = monotonic_now();
  Show show(request, *sender, filter);
  auto ran = show.run(std::move(*first));
  if (!ran) return Unexpected{std::move(ran).error()};
  PlaySummary summary = show.take_summary();
  summary.elapsed = monotonic_now() - start;
  return summary;
}

}  // namespace qps::play
