#include "record/sync_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qps::record {

void ReserveAhead::written(Clock::time_point now, std::uint64_t end) {
  end_ = end;
  if (!window_start_) {
    window_start_ = now;
    window_end_ = end;
    return;
  }
  const auto span = now - *window_start_;
  if (span < WINDOW) return;
  // Half a second of writing at the last window's rate, whole steps only.
  const double seconds = std::chrono::duration<double>(span).count();
  const double half_second = static_cast<double>(end - window_end_) / seconds / 2;
  ahead_ = half_second >= static_cast<double>(MOST)
               ? MOST
               : static_cast<std::uint64_t>(half_second) / STEP * STEP;
  window_start_ = now;
  window_end_ = end;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ReserveAhead::next() {
  if (ahead_ == 0) return std::nullopt;
  // Never behind what is written: a write that overtook allocated for itself.
  constexpr std::uint64_t PAGE = 4096;
  const std::uint64_t from = std::max(reserved_, (end_ + PAGE - 1) / PAGE * PAGE);
  // Whole steps, so that a fast writer's every write-behind does not cost a
  // call that locks the file: the reservation reaches up to a step past
  // `ahead`.
  if (from >= end_ + ahead_) return std::nullopt;
  reserved_ = from + STEP;
  return std::pair{from, STEP};
}

SyncThread::SyncThread(int fd, bool reserve)
    : fd_(fd), reserving_(reserve), thread_([this] { run(); }) {}

SyncThread::~SyncThread() { (void)stop(); }

int SyncThread::stop() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  return failure();
}

void SyncThread::request() {
  {
    const std::lock_guard lock(mutex_);
    ++requested_;
  }
  wake_.notify_one();
}

void SyncThread::write_behind(std::uint64_t end) {
  {
    const std::lock_guard lock(mutex_);
    behind_ = true;
    end_ = end;
  }
  wake_.notify_one();
}

void SyncThread::run() {
  std::uint64_t served = 0;
  for (;;) {
    bool sync = false;
    std::uint64_t end = 0;
    {
      // Under the lock, a stop or request that comes while a sync runs is
      // seen when it ends, never lost.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this, served] { return stopping_ || requested_ != served || behind_; });
      if (stopping_) return;
      sync = requested_ != served;
      served = requested_;
      behind_ = false;
      end = end_;
    }
    if (reserving_) reserve(end);
    if (!sync) {
      // A failure shows again in the next sync, which reports it.
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      continue;
    }
    if (::fdatasync(fd_) != 0) {
      int none = 0;
      failure_.compare_exchange_strong(none, errno);
    }
  }
}

void SyncThread::reserve(std::uint64_t end) {
  plan_.written(ReserveAhead::Clock::now(), end);
  // A piece at a time: the file is locked while its blocks are reserved,
  // and a write waits for that.
  while (const auto piece = plan_.next()) {
    int done = -1;
    do {
      done = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(piece->first),
                         static_cast<off_t>(piece->second));
    } while (done != 0 && errno == EINTR);
    if (done != 0) {
      reserving_ = false;
      return;
    }
  }
}

}  // namespace qps::record
