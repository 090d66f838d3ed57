#include "record/sync_thread.hpp"

#include <unistd.h>

#include <cerrno>

namespace qps::record {

SyncThread::SyncThread(int fd) : fd_(fd), thread_([this] { run(); }) {}

SyncThread::~SyncThread() { (void)stop(); }

int SyncThread::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    requested_.fetch_add(1);
    requested_.notify_one();
    thread_.join();
  }
  return failure();
}

void SyncThread::request() {
  requested_.fetch_add(1);
  requested_.notify_one();
}

void SyncThread::run() {
  std::uint64_t served = 0;
  for (;;) {
    requested_.wait(served);
    if (stopping_.load()) return;
    served = requested_.load();
    if (::fdatasync(fd_) != 0) {
      int none = 0;
      failure_.compare_exchange_strong(none, errno);
    }
  }
}

}  // namespace qps::record
