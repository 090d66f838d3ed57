#include "record/record_run.hpp"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "kit/progress_line.hpp"
#include "record/datagram_forwarder.hpp"
#include "record/datagram_receiver.hpp"
#include "record/kernel_timestamps.hpp"
#include "record/record_sockets.hpp"
#include "record/record_texts.hpp"
#include "record/recording_file.hpp"
#include "record/stop_signals.hpp"

namespace qps::record {

namespace {

using Clock = std::chrono::steady_clock;

// Where each descriptor sits in the poll set; the listens follow.
constexpr std::size_t SIGNALS_SLOT = 0;
constexpr std::size_t FORWARD_SLOT = 1;
constexpr std::size_t FIRST_LISTEN_SLOT = 2;

// A batch taken from one listen in one wake-up.
struct Taken {
  std::size_t listen = 0;
  std::span<const ReceivedDatagram> batch;
};

// One datagram of a wake-up's batches, in the order they are written.
struct Entry {
  const ReceivedDatagram* received = nullptr;
  std::size_t listen = 0;
};

// What a recording holds while it runs.
class Recorder {
 public:
  Recorder(const RecorderRequest& request, std::vector<Listen>& listens,
           std::optional<DatagramForwarder>& forwarder, RecordingFile& file,
           Clock::time_point start)
      : request_(request),
        listens_(listens),
        forwarder_(forwarder),
        file_(file),
        start_(start),
        progress_(request.show_progress, start),
        counts_(listens.size()),
        finished_(listens.size()) {
    summary_.forwarding = forwarder_.has_value();
    // A duration past what the clock holds is no limit.
    if (request.duration && *request.duration < Clock::time_point::max() - start) {
      deadline_ = start + *request.duration;
    }
    for (std::size_t i = 0; i < listens_.size(); ++i) counts_[i].address = listens_[i].shown;
    taken_.reserve(listens_.size());
    if (listens_.size() > 1) merged_.reserve(listens_.size() * DatagramReceiver::BATCH);
  }

  // Receives and records until told to stop; fails with the first error.
  Result<void, RecorderError> run(StopSignals& signals);

  RecordingSummary summary() {
    summary_.kernel_drops = 0;
    for (std::size_t i = 0; i < listens_.size(); ++i) {
      counts_[i].kernel_drops = listens_[i].receiver.drops();
      summary_.kernel_drops += counts_[i].kernel_drops;
    }
    if (listens_.size() > 1) summary_.listens = counts_;
    if (forwarder_) {
      forwarder_->collect_refusals();
      summary_.forwards_failed = forwarder_->failed();
      summary_.last_forward_failure = forwarder_->last_failure();
    }
    return summary_;
  }

 private:
  // Waits until a datagram comes, a signal asks to stop, or `wake`; only
  // looks while stopping. Collects refusals queued on the forwarding socket
  // when there are some, and marks the stop when a signal asks for it.
  void wait(StopSignals& signals, Clock::time_point wake);
  // Takes a batch from each listen that has datagrams waiting, up to the
  // count; forwards each as it comes. Says whether any batch was full.
  Result<bool, RecorderError> take_batches();
  // Records the batches taken, in the order of their kernel times.
  Result<void, RecorderError> write_batches(Clock::time_point now);
  // Records one datagram of listen `listen`; says whether it came after
  // `stop_time_`.
  Result<bool, RecorderError> write_one(const ReceivedDatagram& received, std::size_t listen,
                                        Clock::time_point now);
  // What has arrived by now is still recorded; nothing after it.
  void stop_now() {
    if (!stop_time_) stop_time_ = realtime_now();
  }
  void show_progress(Clock::time_point now);

  const RecorderRequest& request_;
  std::vector<Listen>& listens_;
  std::optional<DatagramForwarder>& forwarder_;
  RecordingFile& file_;
  Clock::time_point start_;
  kit::ProgressLine progress_;
  std::uint64_t shown_datagrams_ = 0;  // as of the last progress update
  Clock::time_point deadline_ = Clock::time_point::max();
  // Once asked to stop: when. What had arrived by then is still recorded.
  std::optional<Timestamp> stop_time_;
  // The time of the last record written: none is written earlier.
  Timestamp last_time_{};
  std::vector<pollfd> ready_;
  std::vector<Taken> taken_;
  std::vector<Entry> merged_;
  std::size_t first_listen_ = 0;  // the first to take from, in turn
  std::vector<ListenCount> counts_;
  // While stopping, per listen: nothing more to take from it.
  std::vector<bool> finished_;
  RecordingSummary summary_;
};

void Recorder::wait(StopSignals& signals, Clock::time_point wake) {
  int timeout_ms = 0;
  if (!stop_time_ && wake == Clock::time_point::max()) {
    timeout_ms = -1;
  } else if (!stop_time_) {
    // Rounded up: woken early, the loop would only wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
  }
  for (pollfd& entry : ready_) entry.revents = 0;
  ready_[SIGNALS_SLOT].events = stop_time_ ? 0 : POLLIN;
  if (::poll(ready_.data(), ready_.size(), timeout_ms) <= 0) return;
  if (forwarder_ && (ready_[FORWARD_SLOT].revents & POLLERR) != 0) forwarder_->collect_refusals();
  if (!stop_time_ && (ready_[SIGNALS_SLOT].revents & POLLIN) != 0 && signals.take() != 0) {
    stop_now();
  }
}

Result<bool, RecorderError> Recorder::take_batches() {
  taken_.clear();
  bool full = false;
  std::uint64_t taken_count = 0;
  const std::size_t count = listens_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = (first_listen_ + k) % count;
    if (finished_[i]) continue;
    // While stopping, each is asked until it has nothing more: one that
    // looked empty to a wait before the stop may have got a datagram since.
    if (!stop_time_ && ready_[FIRST_LISTEN_SLOT + i].revents == 0) continue;
    std::size_t most = DatagramReceiver::BATCH;
    // Exactly the count: no datagram is taken from the system only to be lost.
    if (request_.count) {
      most = static_cast<std::size_t>(
          std::min<std::uint64_t>(most, *request_.count - summary_.recorded - taken_count));
      if (most == 0) break;
    }
    Listen& listen = listens_[i];
    auto batch = listen.receiver.receive(most);
    if (!batch) {
      return Unexpected{RecorderError(RecorderError::Kind::Listen, listen_subject(listen.shown),
                                      batch.error().display())};
    }
    if (batch->size() == most) {
      full = true;
    } else if (stop_time_) {
      finished_[i] = true;
    }
    if (batch->empty()) continue;
    // Sent on before it is written: the live host waits for nothing.
    if (forwarder_) forwarder_->forward(*batch);
    taken_.push_back(Taken{i, *batch});
    taken_count += batch->size();
  }
  // Taken from each in turn first, so that a count cuts no listen short
  // for ever.
  first_listen_ = (first_listen_ + 1) % count;
  return full;
}

Result<void, RecorderError> Recorder::write_batches(Clock::time_point now) {
  if (taken_.size() == 1) {
    // One listen's batch, already in the order the kernel queued it.
    const Taken& only = taken_.front();
    for (const ReceivedDatagram& received : only.batch) {
      auto written = write_one(received, only.listen, now);
      if (!written) return Unexpected{std::move(written).error()};
      if (*written) finished_[only.listen] = true;
    }
    return {};
  }
  merged_.clear();
  for (const Taken& taken : taken_) {
    for (const ReceivedDatagram& received : taken.batch) {
      merged_.push_back(Entry{&received, taken.listen});
    }
  }
  // Each batch is in time order nearly always: a stable sort keeps it so.
  std::stable_sort(merged_.begin(), merged_.end(), [](const Entry& a, const Entry& b) {
    return a.received->time < b.received->time;
  });
  for (const Entry& entry : merged_) {
    auto written = write_one(*entry.received, entry.listen, now);
    if (!written) return Unexpected{std::move(written).error()};
    if (*written) finished_[entry.listen] = true;
  }
  return {};
}

Result<bool, RecorderError> Recorder::write_one(const ReceivedDatagram& received,
                                                std::size_t listen, Clock::time_point now) {
  const bool after_stop = stop_time_ && received.time > *stop_time_;
  // One of its own forwards come back: the sender's is already recorded.
  if (forwarder_ && forwarder_->sent_it(received.datagram)) {
    ++summary_.own_forwards;
    return after_stop;
  }
  if (received.too_large) {
    ++summary_.too_large;
    return after_stop;
  }
  // Never earlier than the record before: a datagram queued on another
  // processor, or on another listen before the last wake-up, may carry an
  // earlier time than one already written.
  last_time_ = std::max(last_time_, received.time);
  auto appended = file_.append(last_time_, received.datagram, now);
  if (!appended) return Unexpected{std::move(appended).error()};
  const std::size_t bytes = received.datagram.payload.size();
  ++summary_.recorded;
  summary_.bytes += bytes;
  ++counts_[listen].recorded;
  counts_[listen].bytes += bytes;
  summary_.recorded_at.add(last_time_, Precision::Nanoseconds);
  return after_stop;
}

Result<void, RecorderError> Recorder::run(StopSignals& signals) {
  ready_.assign(FIRST_LISTEN_SLOT + listens_.size(), pollfd{-1, 0, 0});
  ready_[SIGNALS_SLOT] = pollfd{signals.fd(), POLLIN, 0};
  // No events asked: POLLERR, which comes anyway, says refusals wait.
  ready_[FORWARD_SLOT].fd = forwarder_ ? forwarder_->fd() : -1;
  for (std::size_t i = 0; i < listens_.size(); ++i) {
    ready_[FIRST_LISTEN_SLOT + i] = pollfd{listens_[i].receiver.fd(), POLLIN, 0};
  }
  // A write that waits for a lagging reader still sees a stop signal.
  file_.watch_while_waiting(signals.fd(), [this, &signals] {
    if (signals.take() != 0) stop_now();
  });
  bool more_waiting = false;
  for (;;) {
    Clock::time_point now = Clock::now();
    // Also when more waits, so that a signal is seen between two batches.
    wait(signals,
         more_waiting ? now : std::min({file_.next_tick(), progress_.next_update(), deadline_}));
    now = Clock::now();
    if (now >= deadline_) stop_now();
    auto full = take_batches();
    if (!full) return Unexpected{std::move(full).error()};
    auto written = write_batches(now);
    if (!written) return written;
    if (request_.count && summary_.recorded >= *request_.count) return {};
    // Stopping: every queue is empty, or its datagrams now come after the stop.
    if (stop_time_ && std::all_of(finished_.begin(), finished_.end(), [](bool f) { return f; })) {
      return {};
    }
    more_waiting = *full;
    auto ticked = file_.tick(now);
    if (!ticked) return ticked;
    if (now >= progress_.next_update()) show_progress(now);
  }
}

void Recorder::show_progress(Clock::time_point now) {
  Progress figures;
  figures.datagrams = summary_.recorded;
  figures.bytes = summary_.bytes;
  for (Listen& listen : listens_) figures.kernel_drops += listen.receiver.drops();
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
  auto listens = open_listens(request);
  if (!listens) return Unexpected{std::move(listens).error()};
  std::optional<DatagramForwarder> forwarder;
  if (request.forward) {
    auto opened = open_forwarder(*request.forward, *listens);
    if (!opened) return Unexpected{std::move(opened).error()};
    forwarder.emplace(std::move(*opened));
  }
  // Last, so that a failure before leaves no file.
  const Clock::time_point start = Clock::now();
  auto file = RecordingFile::create(request.output, start);
  if (!file) return Unexpected{std::move(file).error()};
  if (request.started) {
    std::vector<std::string> shown;
    shown.reserve(listens->size());
    for (const Listen& listen : *listens) shown.push_back(listen.shown);
    request.started(shown);
  }

  RecordingSummary summary;
  {
    Recorder recorder(request, *listens, forwarder, *file, start);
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
