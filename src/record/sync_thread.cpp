#include "record/sync_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qps::record {

SyncThread::SyncThread(int fd) : fd_(fd), thread_([this] { run(); }) {}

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

void SyncThread::write_behind() {
  {
    const std::lock_guard lock(mutex_);
    behind_ = true;
  }
  wake_.notify_one();
}

void SyncThread::run() {
  std::uint64_t served = 0;
  for (;;) {
    bool sync = false;
    {
      // Under the lock, a stop or request that comes while a sync runs is
      // seen when it ends, never lost.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this, served] { return stopping_ || requested_ != served || behind_; });
      if (stopping_) return;
      sync = requested_ != served;
      served = requested_;
      behind_ = false;
    }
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

}  // namespace qps::record
