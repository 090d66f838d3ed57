#include "play/play_run.hpp"

#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/interruption.hpp"
#include "base/shown_text.hpp"
#include "format/network_constants.hpp"
#include "kit/companion_main.hpp"
#include "kit/progress_line.hpp"
#include "kit/service_notify.hpp"
#include "net/address_text.hpp"
#include "net/resolve.hpp"
#include "play/cue_listener.hpp"
#include "play/datagram_sender.hpp"
#include "play/pass_input.hpp"
#include "play/play_clock.hpp"
#include "play/play_schedule.hpp"
#include "play/play_texts.hpp"
#include "play/play_time.hpp"
#include "play/read_ahead.hpp"
#include "play/router.hpp"

namespace qps::play {

namespace {

using kit::Failure;
using Clock = kit::ProgressLine::Clock;

// How often, at most, refusals are collected, the progress line redrawn and
// the service told how it goes: rarely enough to cost nothing per datagram.
constexpr std::chrono::milliseconds TEND_INTERVAL{250};
// Tending waits while a datagram is due sooner than this, unless it is
// this late itself.
constexpr std::chrono::milliseconds TEND_ROOM{1};
constexpr std::chrono::seconds TEND_OVERDUE{1};
// The longest single sleep, so that a signal that comes just before one is
// seen soon however long the gap in the capture.
constexpr std::chrono::milliseconds LONGEST_SLEEP{100};
// Reading ahead stops this long before the next datagram is due: the
// records read between two looks at the clock, and a read of the file,
// take a few microseconds.
constexpr std::chrono::microseconds READ_MARGIN{50};
// A sleep shorter than this would end later than asked, by about the
// timer's own latency: the wait is spent awake instead.
constexpr std::chrono::microseconds AWAKE_BELOW{50};
// The start on the wall clock is waited for awake for its last stretch,
// so that it goes at its time rather than a timer's latency after it.
constexpr std::chrono::microseconds START_AWAKE{300};
// A change of the wall clock against the monotonic one beyond this is a
// step of the wall clock, not the noise of reading the two one after the
// other.
constexpr std::chrono::microseconds CLOCK_STEP{100};

constexpr Nanoseconds NO_DEADLINE = Nanoseconds::max();

PlayError input_error(const Failure& error) {
  if (error.kind() == Failure::Kind::Interrupted)
    return PlayError(PlayError::Kind::Interrupted, "");
  return PlayError(PlayError::Kind::Input, error.display());
}

std::size_t max_payload(int family) {
  return family == AF_INET ? MAX_UDP_PAYLOAD_IPV4 : MAX_UDP_PAYLOAD_IPV6;
}

// The addresses of "HOST:PORT" or "HOST", IPv4 first as the tool takes a
// name's.
Result<std::vector<SocketAddress>, PlayError> destination_addresses_of(const PlayRequest& request) {
  auto addresses = request.mode == DestinationMode::Fixed
                       ? destination_addresses(request.destination)
                       : host_addresses(request.destination);
  if (!addresses) {
    return Unexpected{PlayError(PlayError::Kind::Destination,
                                destination_subject(shown_name(request.destination)),
                                addresses.error().display())};
  }
  if (addresses->empty()) {
    return Unexpected{PlayError(PlayError::Kind::Destination,
                                destination_subject(shown_name(request.destination)),
                                no_address().display())};
  }
  return std::move(*addresses);
}

// Where to bind for "-s": a port alone is every address of each family.
Result<void, PlayError> take_source(const std::string& text, SenderOptions& options) {
  options.source_text = text;
  const bool port_alone = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  if (port_alone) {
    const auto port = parse_decimal(text, 65535);
    if (!port) {
      return Unexpected{PlayError(PlayError::Kind::Source, source_subject(shown_name(text)),
                                  "invalid port value")};
    }
    options.source_ipv4 = parse_numeric_socket_address("0.0.0.0:" + text);
    options.source_ipv6 = parse_numeric_socket_address("[::]:" + text);
    return {};
  }
  // Port 0 is any free port when sending from.
  const bool any_port = gives_port(text) && text.ends_with(":0");
  auto addresses =
      any_port ? host_addresses(text.substr(0, text.size() - 2)) : destination_addresses(text);
  if (!addresses) {
    return Unexpected{PlayError(PlayError::Kind::Source, source_subject(shown_name(text)),
                                addresses.error().display())};
  }
  for (const SocketAddress& address : *addresses) {
    auto& slot = address.family() == AF_INET ? options.source_ipv4 : options.source_ipv6;
    if (!slot) slot = address;
  }
  return {};
}

// What a show holds while it runs.
class Show {
 public:
  Show(const PlayRequest& request, DatagramSender& sender, Router& router,
       input::PacketFilters* filters, kit::ServiceNotifier& notifier, CueListener* cue,
       const Start& start)
      : request_(request),
        sender_(sender),
        router_(router),
        filters_(filters),
        notifier_(notifier),
        cue_(cue),
        start_(start),
        progress_(request.show_progress) {
    summary_.top_speed = request.top_speed;
    summary_.input_name = input::CaptureSource::name_of(request.input);
    summary_.at_ns = request.at_ns;
  }
  Show(const Show&) = delete;
  Show& operator=(const Show&) = delete;

  // Plays every pass, the first from `first`; ends early on a signal.
  Result<void, PlayError> run(PassInput first);
  // The summary, once the show has ended.
  PlaySummary take_summary();
  // The pass an error came in.
  std::uint64_t pass() const { return pass_; }
  // Whether any datagram was handed to the system.
  bool began() const { return handed_ != 0; }

 private:
  // Plays one pass; false when a signal asked to stop.
  Result<bool, PlayError> play_pass(PassInput& input);
  // Reads ahead what may be read before the next datagram is due.
  void read_ahead(PassInput& input);
  // What is wrong with a pass that found nothing to play.
  PlayError nothing_to_play(const PassInput& input) const;
  // Waits for the cue (--at or --wait-for) of the show's start; false when
  // a signal came first.
  bool wait_for_start();
  // Sleeps until `deadline`, tending in between; false when a signal came.
  bool pause_until(Nanoseconds deadline);
  // Waits for `deadline` without sleeping, a few hundred microseconds at
  // most; ends early when a signal comes.
  static void wait_awake(Nanoseconds deadline) {
    while (monotonic_now() < deadline && interruption() == 0) {
    }
  }
  void send_due();
  // Collects refusals, redraws the progress line and tells the service
  // how it goes, when it is time.
  void tend(Nanoseconds now);
  Nanoseconds due(const ReadAhead::Entry& entry) const { return due_time(*anchor_, entry.offset); }
  Progress progress_figures() const;

  const PlayRequest& request_;
  DatagramSender& sender_;
  Router& router_;
  input::PacketFilters* filters_;
  kit::ServiceNotifier& notifier_;
  CueListener* cue_;
  const Start& start_;
  PlaySummary summary_;

  std::uint64_t pass_ = 0;
  bool started_ = false;  // the show's cue has come
  // When the pass's offsets count from; none until its first datagram is
  // ready, or its cue comes.
  std::optional<Nanoseconds> anchor_;
  ReadAhead ahead_;
  bool input_ended_ = false;
  bool stopped_ = false;
  std::optional<PlayError> input_failed_;
  std::uint64_t pass_handed_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t too_large_ = 0;
  std::array<Message, DatagramSender::BATCH> messages_{};

  Nanoseconds next_tend_{0};
  kit::ProgressLine progress_;
};

Result<void, PlayError> Show::run(PassInput first) {
  std::optional<PassInput> input(std::move(first));
  for (pass_ = 1;; ++pass_) {
    auto played = play_pass(*input);
    summary_.left_out += input->left_out();
    summary_.cut_off = summary_.cut_off || input->cut_off();
    if (!played) return Unexpected{std::move(played).error()};
    if (!*played) {
      summary_.cut_short = pass_handed_ != 0;
      return {};
    }
    ++summary_.passes;
    if (request_.passes != 0 && pass_ >= request_.passes) return {};
    input.reset();  // the file closed during the pause, so that it can be replaced
    if (!pause_until(monotonic_now() + request_.pass_gap)) return {};
    // Read anew: a file replaced since is played as it is now.
    auto opened = PassInput::open(request_.input, filters_, request_.part, MAX_UDP_PAYLOAD_IPV6);
    if (!opened) {
      if (opened.error().kind() == Failure::Kind::Interrupted) return {};
      ++pass_;
      return Unexpected{input_error(opened.error())};
    }
    input.emplace(std::move(*opened));
  }
}

Result<bool, PlayError> Show::play_pass(PassInput& input) {
  ahead_.pop(ahead_.size());
  anchor_.reset();
  input_ended_ = false;
  input_failed_.reset();
  pass_handed_ = 0;
  std::uint64_t pushed = 0;
  for (;;) {
    const std::size_t before = ahead_.size();
    read_ahead(input);
    pushed += ahead_.size() - before;
    if (stopped_) return false;
    if (ahead_.empty()) {
      if (input_failed_) return Unexpected{std::move(*input_failed_)};
      if (pushed == 0) return Unexpected{nothing_to_play(input)};
      return true;
    }
    if (!started_) {
      if (!wait_for_start()) return false;
      started_ = true;
    }
    if (!request_.top_speed) {
      const Nanoseconds due_now = due(ahead_[0]);
      if (!pause_until(due_now)) return false;
      // A stall (the process stopped, the machine overloaded) moves the
      // rest of the pass rather than turn into a burst.
      const Nanoseconds shift = schedule_shift(due_now, monotonic_now());
      if (shift.count() > 0) {
        *anchor_ += shift;
        ++summary_.shifts;
      }
    } else if (interruption() != 0) {
      return false;
    }
    send_due();
  }
}

void Show::read_ahead(PassInput& input) {
  while (!input_ended_) {
    // Room for the largest datagram there is: what is read must be kept.
    if (!ahead_.empty() && !ahead_.fits(MAX_UDP_PAYLOAD_IPV6)) return;
    // Before the start, the first datagram is enough: from a pipe, more
    // may be long in coming.
    if (!started_ && !ahead_.empty()) return;
    const Nanoseconds deadline = ahead_.empty() || request_.top_speed
                                     ? NO_DEADLINE
                                     : due(ahead_[0]) - Nanoseconds(READ_MARGIN);
    PassInput::Datagram got;
    auto step = input.next(deadline, got);
    if (!step) {
      if (step.error().kind() == Failure::Kind::Interrupted) {
        stopped_ = true;
      } else {
        input_failed_ = input_error(step.error());
      }
      input_ended_ = true;
      return;
    }
    if (*step == PassInput::Step::Later) return;
    if (*step == PassInput::Step::End) {
      input_ended_ = true;
      return;
    }
    auto route = router_.route(got.datagram);
    if (!route || !*route) {
      input_failed_ =
          route ? PlayError(PlayError::Kind::Input, summary_.input_name,
                            unsendable_cause(router_.to_port_zero(), router_.to_no_host()))
                : std::move(route).error();
      input_ended_ = true;
      return;
    }
    if (got.datagram.payload.size() > max_payload((*route)->family)) {
      ++too_large_;
      continue;
    }
    // Without a cue, the pass begins with its first datagram ready.
    if (!anchor_ && started_) anchor_ = monotonic_now();
    ahead_.push(scaled_offset(got.offset, request_.speed), (*route)->destination, (*route)->socket,
                got.datagram.payload);
  }
}

PlayError Show::nothing_to_play(const PassInput& input) const {
  std::string cause;
  if (input.datagrams_seen() == 0) {
    cause = request_.filter.empty() ? EMPTY_CAUSE : EMPTY_FILTERED_CAUSE;
  } else if (request_.part.from || request_.part.to) {
    cause = part_empty_cause(request_.part, input.last_offset());
  } else {
    cause = "holds no UDP datagram small enough to send";
  }
  return PlayError(PlayError::Kind::Input, summary_.input_name, std::move(cause));
}

bool Show::wait_for_start() {
  // Told once the first datagram is ready: a capture with nothing to play
  // is told alone.
  kit::print(STDERR_FILENO, started_text(start_));
  // The first send then finds its code and the system's ready.
  sender_.warm_up();
  notifier_.ready();
  notifier_.status(Clock::now(), [this] { return waiting_status_text(start_); });
  if (cue_ != nullptr) {
    const auto came = cue_->wait([this](Nanoseconds now) { tend(now); });
    if (!came) return false;
    anchor_ = *came;
    return true;
  }
  if (!request_.at_ns) {
    anchor_ = monotonic_now();
    return true;
  }
  // The wall-clock time as a monotonic one, converted anew when the wall
  // clock is stepped while waiting.
  const auto converted = [this](Nanoseconds& offset) {
    const Nanoseconds before = monotonic_now();
    offset = realtime_now() - before;
    return Nanoseconds(*request_.at_ns) - offset;
  };
  Nanoseconds offset{0};
  anchor_ = converted(offset);
  for (;;) {
    if (interruption() != 0) return false;
    const Nanoseconds now = monotonic_now();
    const Nanoseconds left = *anchor_ - now;
    if (left <= START_AWAKE) {
      wait_awake(*anchor_);
      return interruption() == 0;
    }
    if (progress_.enabled()) progress_.show(Clock::now(), countdown_text(left));
    notifier_.status(Clock::now(), [this] { return waiting_status_text(start_); });
    notifier_.keep_alive(Clock::now());
    sleep_until(std::min(*anchor_ - Nanoseconds(START_AWAKE), now + Nanoseconds(LONGEST_SLEEP)));
    Nanoseconds offset_now{0};
    const Nanoseconds again = converted(offset_now);
    if (offset_now - offset > CLOCK_STEP || offset - offset_now > CLOCK_STEP) {
      offset = offset_now;
      anchor_ = again;
    }
  }
}

bool Show::pause_until(Nanoseconds deadline) {
  for (;;) {
    if (interruption() != 0) return false;
    const Nanoseconds now = monotonic_now();
    if (now >= deadline) return true;
    if (deadline - now <= AWAKE_BELOW) {
      wait_awake(deadline);
      return interruption() == 0;
    }
    if (deadline - now > TEND_ROOM) tend(now);
    sleep_until(std::min(deadline, now + Nanoseconds(LONGEST_SLEEP)));
  }
}

void Show::send_due() {
  const Nanoseconds now = monotonic_now();
  std::size_t count = 0;
  while (count < ahead_.size() && count < messages_.size()) {
    const ReadAhead::Entry& entry = ahead_[count];
    if (!request_.top_speed) {
      const Nanoseconds due_at = due(entry);
      if (count != 0 && due_at > now) break;
      summary_.lateness.add(now - due_at);
    }
    messages_[count] = Message{ahead_.payload(entry), entry.destination, entry.socket};
    ++count;
  }
  if (handed_ == 0 && request_.at_ns) summary_.started_ns = realtime_now().count();
  sender_.send(std::span(messages_.data(), count));
  ahead_.pop(count);
  handed_ += count;
  pass_handed_ += count;
  // Right after a send the next datagram is furthest away.
  if (ahead_.empty() || due(ahead_[0]) - now > TEND_ROOM || now - next_tend_ > TEND_OVERDUE) {
    tend(now);
  }
}

Progress Show::progress_figures() const {
  Progress figures;
  figures.pass = pass_;
  figures.passes = request_.passes;
  figures.datagrams = sender_.datagrams();
  figures.bytes = sender_.bytes();
  figures.shifts = summary_.shifts;
  figures.send_failures = sender_.failed();
  return figures;
}

void Show::tend(Nanoseconds now) {
  if (now < next_tend_) return;
  next_tend_ = now + Nanoseconds(TEND_INTERVAL);
  sender_.collect_refusals();
  const Clock::time_point clock = Clock::now();
  notifier_.keep_alive(clock);
  notifier_.status(clock, [this] {
    return status_text(progress_figures(), summary_.lateness.quantile_us(0.99));
  });
  if (progress_.enabled()) progress_.show(clock, progress_text(progress_figures()));
}

PlaySummary Show::take_summary() {
  sender_.collect_refusals();
  summary_.datagrams = sender_.datagrams();
  summary_.bytes = sender_.bytes();
  summary_.send_failures = sender_.failed();
  summary_.last_failure = sender_.last_failure();
  summary_.left_out.add(input::LeftOut::TooLarge, too_large_);
  if (sender_.destinations().size() > 1) {
    for (const DestinationCounts& counts : sender_.destinations()) {
      summary_.destinations.push_back(
          {counts.address.to_string(), counts.datagrams, counts.bytes, counts.failed});
    }
    std::stable_sort(summary_.destinations.begin(), summary_.destinations.end(),
                     [](const DestinationSummary& a, const DestinationSummary& b) {
                       return a.datagrams > b.datagrams;
                     });
  }
  return std::move(summary_);
}

// The sender set up as the request asks: connected to its one destination
// for -d HOST:PORT; -d HOST's address for -d HOST.
// Whether --interface names where the cue's group is joined.
bool cue_on_a_group(const PlayRequest& request) {
  if (!request.wait_for) return false;
  const auto addresses = listen_addresses(*request.wait_for);
  return addresses && !addresses->empty() && is_multicast(addresses->front());
}

Result<std::optional<SocketAddress>, PlayError> set_up_sending(const PlayRequest& request,
                                                               DatagramSender& sender) {
  if (request.mode == DestinationMode::Captured) return std::optional<SocketAddress>();
  auto addresses = destination_addresses_of(request);
  if (!addresses) return Unexpected{std::move(addresses).error()};
  if (request.mode == DestinationMode::CapturedPort) return std::optional(addresses->front());
  if (request.interface && !is_multicast(addresses->front()) && !cue_on_a_group(request)) {
    return Unexpected{PlayError(PlayError::Kind::Destination,
                                destination_subject(addresses->front().to_string()),
                                std::string(INTERFACE_UNICAST_CAUSE))};
  }
  auto connected = sender.connect(*addresses);
  if (!connected) return Unexpected{std::move(connected).error()};
  return std::optional<SocketAddress>();
}

// A first look through the part to play, for every destination and socket
// it sends to, so that each is known and checked before anything is sent.
Result<void, PlayError> find_destinations(const PlayRequest& request, input::PacketFilters* filters,
                                          Router& router, const DatagramSender& sender) {
  auto opened = PassInput::open(request.input, filters, request.part, MAX_UDP_PAYLOAD_IPV6);
  if (!opened) return Unexpected{input_error(opened.error())};
  PassInput& input = *opened;
  const std::string name = input::CaptureSource::name_of(request.input);
  std::uint64_t found = 0;
  for (;;) {
    PassInput::Datagram got;
    auto step = input.next(NO_DEADLINE, got);
    if (!step) return Unexpected{input_error(step.error())};
    if (*step != PassInput::Step::Datagram) break;
    auto route = router.route(got.datagram);
    if (!route) return Unexpected{std::move(route).error()};
    ++found;
  }
  if (router.to_port_zero() != 0 || router.to_no_host() != 0) {
    return Unexpected{PlayError(PlayError::Kind::Input, name,
                                unsendable_cause(router.to_port_zero(), router.to_no_host()))};
  }
  if (found == 0) {
    std::string cause;
    if (input.datagrams_seen() == 0) {
      cause = request.filter.empty() ? EMPTY_CAUSE : EMPTY_FILTERED_CAUSE;
    } else {
      cause = part_empty_cause(request.part, input.last_offset());
    }
    return Unexpected{PlayError(PlayError::Kind::Input, name, std::move(cause))};
  }
  if (request.interface && !cue_on_a_group(request) &&
      std::none_of(
          sender.destinations().begin(), sender.destinations().end(),
          [](const DestinationCounts& destination) { return is_multicast(destination.address); })) {
    return Unexpected{PlayError(PlayError::Kind::Destination, name, std::string(NO_GROUP_CAUSE))};
  }
  return {};
}

}  // namespace

PlayOutcome play_show(const PlayRequest& request) {
  PlayOutcome outcome;
  const auto failed = [&outcome](PlayError error) {
    outcome.error.emplace(std::move(error));
    return std::move(outcome);
  };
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
  auto first = PassInput::open(request.input, filter, request.part, MAX_UDP_PAYLOAD_IPV6);
  if (!first) {
    // A signal while a FIFO is opened ends the show as any other time.
    if (first.error().kind() == Failure::Kind::Interrupted) {
      outcome.summary.emplace();
      outcome.summary->top_speed = request.top_speed;
      return outcome;
    }
    return failed(input_error(first.error()));
  }

  SenderOptions options;
  options.ttl = request.ttl;
  options.broadcast = request.broadcast;
  if (request.interface) {
    options.interface = ::if_nametoindex(request.interface->c_str());
    if (options.interface == 0) {
      return failed(PlayError(PlayError::Kind::Interface,
                              interface_subject(shown_name(*request.interface)),
                              IoError::from_errno(errno).display()));
    }
  }
  if (request.source) {
    auto taken = take_source(*request.source, options);
    if (!taken) return failed(std::move(taken).error());
  }
  DatagramSender sender(options);
  auto host = set_up_sending(request, sender);
  if (!host) return failed(std::move(host).error());
  Router router(request, sender, *host);
  if (request.mode != DestinationMode::Fixed || request.keep_source_ports) {
    auto found = find_destinations(request, filter, router, sender);
    if (!found) {
      if (found.error().kind() == PlayError::Kind::Interrupted) {
        outcome.summary.emplace();
        outcome.summary->top_speed = request.top_speed;
        return outcome;
      }
      return failed(std::move(found).error());
    }
  }

  std::optional<CueListener> cue;
  if (request.wait_for) {
    auto listening = CueListener::open(*request.wait_for, request.interface);
    if (!listening) return failed(std::move(listening).error());
    cue.emplace(std::move(*listening));
  }
  if (request.at_ns) {
    const Nanoseconds now = realtime_now();
    if (Nanoseconds(*request.at_ns) <= now) {
      return failed(PlayError(PlayError::Kind::Cue,
                              past_cause(request.at_text, now - Nanoseconds(*request.at_ns))));
    }
  }

  std::vector<std::string> destinations;
  for (const DestinationCounts& destination : sender.destinations()) {
    destinations.push_back(destination.address.to_string());
  }
  Start start;
  start.input_name = input::CaptureSource::name_of(request.input);
  start.destinations = destinations;
  if (request.source) start.source = shown_name(*request.source);
  start.keep_source_ports = request.keep_source_ports;
  start.at_ns = request.at_ns;
  if (cue) start.wait_for = cue->where();
  kit::ServiceNotifier notifier = kit::ServiceNotifier::from_environment();

  const Nanoseconds begun = monotonic_now();
  Show show(request, sender, router, filter, notifier, cue ? &*cue : nullptr, start);
  auto ran = show.run(std::move(*first));
  const bool show_failed = !ran;
  if (show_failed) {
    outcome.failed_pass = show.pass();
    outcome.error.emplace(std::move(ran).error());
  }
  notifier.stopping();
  if (show_failed && !show.began()) return outcome;
  outcome.summary.emplace(show.take_summary());
  outcome.summary->elapsed = monotonic_now() - begun;
  return outcome;
}

}  // namespace qps::play
