#include "record/record_run.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "kit/progress_line.hpp"
#include "net/address_text.hpp"
#include "net/multicast_group.hpp"
#include "net/resolve.hpp"
#include "record/datagram_forwarder.hpp"
#include "record/datagram_receiver.hpp"
#include "record/kernel_timestamps.hpp"
#include "record/record_texts.hpp"
#include "record/recording_file.hpp"
#include "record/stop_signals.hpp"

namespace qps::record {

namespace {

using Clock = std::chrono::steady_clock;

// Asked of the listening socket unless told otherwise: at a show's usual
// rates many seconds, and room for bursts of the largest datagrams.
constexpr int DEFAULT_RECEIVE_BUFFER = 8 << 20;

// The first of `addresses`, resolved from `text`, that `open` takes; errors
// are of `kind` and name their address through `subject`.
template <typename Opened, typename Open>
Result<Opened, RecorderError> open_first(const std::string& text,
                                         Result<std::vector<SocketAddress>, IoError> addresses,
                                         RecorderError::Kind kind,
                                         std::string (*subject)(std::string_view), Open open) {
  if (!addresses) {
    return Unexpected{RecorderError(kind, subject(text), addresses.error().display())};
  }
  std::optional<RecorderError> last;
  for (const SocketAddress& address : *addresses) {
    auto opened = open(address);
    if (opened) return std::move(*opened);
    last.emplace(kind, subject(address.to_string()), opened.error().display());
  }
  if (last) return Unexpected{std::move(*last)};
  return Unexpected{RecorderError(kind, subject(text), no_address().display())};
}

// Binds to the first address `text` resolves to that takes it, and joins
// it when it is a multicast group.
Result<DatagramReceiver, RecorderError> open_receiver(const std::string& text, int buffer_bytes,
                                                      const std::optional<std::string>& interface) {
  return open_first<DatagramReceiver>(
      text, listen_addresses(text), RecorderError::Kind::Listen, listen_subject,
      [buffer_bytes,
       &interface](const SocketAddress& address) -> Result<DatagramReceiver, IoError> {
        auto receiver = DatagramReceiver::open(address, buffer_bytes);
        if (!receiver) return receiver;
        auto joined = join_multicast_group(receiver->fd(), address, interface);
        if (!joined) return Unexpected{std::move(joined).error()};
        return receiver;
      });
}

// Whether the socket bound to `fd`, of IPv6, takes IPv4 too.
bool ipv6_only(int fd) {
  int only = 0;
  socklen_t length = sizeof only;
  return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) == 0 && only != 0;
}

// Connects to the first address `text` resolves to that takes it; refuses
// a name any of whose addresses is where `receiver` listens.
Result<DatagramForwarder, RecorderError> open_forwarder(const std::string& text,
                                                        const DatagramReceiver& receiver) {
  auto addresses = destination_addresses(text);
  if (addresses) {
    const SocketAddress& listening = receiver.local();
    const bool only = listening.family() == AF_INET6 && ipv6_only(receiver.fd());
    for (const SocketAddress& address : *addresses) {
      if (reaches_listener(address, listening, only)) {
        return Unexpected{RecorderError(RecorderError::Kind::Forward,
                                        forward_subject(address.to_string()),
                                        std::string(SELF_FORWARD_CAUSE))};
      }
    }
  }
  return open_first<DatagramForwarder>(
      text, std::move(addresses), RecorderError::Kind::Forward, forward_subject,
      [](const SocketAddress& address) -> Result<DatagramForwarder, IoError> {
        auto connected = DatagramForwarder::connect(address);
        // What a blackhole route answers; the system's text alone says
        // nothing of the address.
        if (!connected && connected.error().os_code() == EINVAL) {
          return Unexpected{IoError::message(IoError::Kind::Other,
                                             unroutable_cause(connected.error().display()))};
        }
        return connected;
      });
}

struct Woken {
  bool signalled = false;       // a signal asked to stop
  bool forward_errors = false;  // refusals wait on the forwarding socket
};

// Waits until a datagram comes, a signal asks to stop, or `wake`; notes
// errors queued on `forward_socket` (-1: none) too, so that they are
// collected only when there are some.
Woken wait_for_datagrams(int socket, int forward_socket, StopSignals& signals,
                         Clock::time_point wake) {
  std::array<pollfd, 3> ready = {pollfd{socket, POLLIN, 0}, pollfd{signals.fd(), POLLIN, 0},
                                 pollfd{forward_socket, 0, 0}};
  int timeout_ms = -1;
  if (wake != Clock::time_point::max()) {
    // Rounded up: woken early, the loop would only wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }
  if (::poll(ready.data(), ready.size(), timeout_ms) <= 0) return {};
  return {ready[1].revents != 0 && signals.take() != 0, (ready[2].revents & POLLERR) != 0};
}

// What a recording holds while it runs.
class Recorder {
 public:
  Recorder(const RecorderRequest& request, DatagramReceiver& receiver,
           std::optional<DatagramForwarder>& forwarder, RecordingFile& file,
           Clock::time_point start)
      : request_(request),
        receiver_(receiver),
        forwarder_(forwarder),
        file_(file),
        start_(start),
        progress_(request.show_progress, start) {
    summary_.forwarding = forwarder_.has_value();
    // A duration past what the clock holds is no limit.
    if (request.duration && *request.duration < Clock::time_point::max() - start) {
      deadline_ = start + *request.duration;
    }
  }

  // Receives and records until told to stop; fails with the first error.
  Result<void, RecorderError> run(StopSignals& signals);

  RecordingSummary summary() {
    summary_.kernel_drops = receiver_.drops();
    if (forwarder_) {
      forwarder_->collect_refusals();
      summary_.forwards_failed = forwarder_->failed();
      summary_.last_forward_failure = forwarder_->last_failure();
    }
    return summary_;
  }

 private:
  // Records one batch; says whether a datagram came after `stop_time_`.
  Result<bool, RecorderError> write_batch(std::span<const ReceivedDatagram> batch,
                                          Clock::time_point now);
  void show_progress(Clock::time_point now);

  const RecorderRequest& request_;
  DatagramReceiver& receiver_;
  std::optional<DatagramForwarder>& forwarder_;
  RecordingFile& file_;
  Clock::time_point start_;
  kit::ProgressLine progress_;
  std::uint64_t shown_datagrams_ = 0;  // as of the last progress update
  Clock::time_point deadline_ = Clock::time_point::max();
  // Once asked to stop: when. What had arrived by then is still recorded.
  std::optional<Timestamp> stop_time_;
  RecordingSummary summary_;
};

Result<void, RecorderError> Recorder::run(StopSignals& signals) {
  bool more_waiting = false;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!stop_time_) {
      const Clock::time_point wake =
          more_waiting ? now : std::min({file_.next_tick(), progress_.next_update(), deadline_});
      // Also when more waits, so that a signal is seen between two batches.
      const Woken woken =
          wait_for_datagrams(receiver_.fd(), forwarder_ ? forwarder_->fd() : -1, signals, wake);
      if (woken.forward_errors) forwarder_->collect_refusals();
      now = Clock::now();
      if (woken.signalled || now >= deadline_) stop_time_ = realtime_now();
    }
    std::size_t most = DatagramReceiver::BATCH;
    // Exactly the count: no datagram is taken from the system only to be lost.
    if (request_.count) {
      most = static_cast<std::size_t>(
          std::min<std::uint64_t>(most, *request_.count - summary_.recorded));
    }
    auto batch = receiver_.receive(most);
    if (!batch) {
      return Unexpected{RecorderError(RecorderError::Kind::Listen,
                                      listen_subject(receiver_.local().to_string()),
                                      batch.error().display())};
    }
    auto recorded = write_batch(*batch, now);
    if (!recorded) return Unexpected{std::move(recorded).error()};
    if (request_.count && summary_.recorded >= *request_.count) return {};
    // Stopping: the queue is empty, or the datagrams now come after the stop.
    if (stop_time_ && (batch->size() < most || *recorded)) return {};
    more_waiting = batch->size() == most;
    auto ticked = file_.tick(now);
    if (!ticked) return ticked;
    if (now >= progress_.next_update()) show_progress(now);
  }
}

Result<bool, RecorderError> Recorder::write_batch(std::span<const ReceivedDatagram> batch,
                                                  Clock::time_point now) {
  // Sent on before it is written: the live host waits for nothing.
  if (forwarder_) forwarder_->forward(batch);
  bool after_stop = false;
  for (const ReceivedDatagram& received : batch) {
    if (stop_time_ && received.time > *stop_time_) after_stop = true;
    // One of its own forwards come back: the sender's is already recorded.
    if (forwarder_ && forwarder_->sent_it(received.datagram)) {
      ++summary_.own_forwards;
      continue;
    }
    if (received.too_large) {
      ++summary_.too_large;
      continue;
    }
    auto appended = file_.append(received.time, received.datagram, now);
    if (!appended) return Unexpected{std::move(appended).error()};
    ++summary_.recorded;
    summary_.bytes += received.datagram.payload.size();
    summary_.recorded_at.add(capture_time_ns(received.time, Precision::Nanoseconds));
  }
  return after_stop;
}

void Recorder::show_progress(Clock::time_point now) {
  Progress figures;
  figures.datagrams = summary_.recorded;
  figures.bytes = summary_.bytes;
  figures.kernel_drops = receiver_.drops();
  figures.forwarding = forwarder_.has_value();
  if (forwarder_) figures.forwards_failed = forwarder_->failed();
  const auto interval =
      std::chrono::duration_cast<std::chrono::microseconds>(now - progress_.last_update());
  if (interval.count() > 0) {
    figures.per_second = (figures.datagrams - shown_datagrams_) * 1'000'000 /
                         static_cast<std::uint64_t>(interval.count());
  }
  figures.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  shown_datagrams_ = figures.datagrams;
  progress_.show(now, progress_text(figures));
}

}  // namespace

Result<RecordingSummary, RecorderError> run_recorder(const RecorderRequest& request) {
  // First, so that a signal while starting ends the recording in order too.
  auto signals = StopSignals::catch_them();
  if (!signals) {
    return Unexpected{RecorderError(RecorderError::Kind::Signals, std::string(SIGNALS_SUBJECT),
                                    signals.error().display())};
  }
  auto receiver = open_receiver(
      request.listen, request.receive_buffer.value_or(DEFAULT_RECEIVE_BUFFER), request.interface);
  if (!receiver) return Unexpected{std::move(receiver).error()};
  std::optional<DatagramForwarder> forwarder;
  if (request.forward) {
    auto connected = open_forwarder(*request.forward, *receiver);
    if (!connected) return Unexpected{std::move(connected).error()};
    forwarder.emplace(std::move(*connected));
  }
  // Last, so that a failure before leaves no file.
  const Clock::time_point start = Clock::now();
  auto file = RecordingFile::create(request.output, start);
  if (!file) return Unexpected{std::move(file).error()};
  if (request.started) request.started(receiver->local().to_string());

  RecordingSummary summary;
  {
    Recorder recorder(request, *receiver, forwarder, *file, start);
    auto ran = recorder.run(*signals);
    if (!ran) {
      // What was received before a failure to receive is still kept.
      if (ran.error().kind() != RecorderError::Kind::Output) (void)file->finish();
      return Unexpected{std::move(ran).error()};
    }
    summary = recorder.summary();
  }
  auto finished = file->finish();
  if (!finished) return Unexpected{std::move(finished).error()};
  return summary;
}

}  // namespace qps::record
