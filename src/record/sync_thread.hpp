#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qps::record {

// Makes what was written to a file durable (fdatasync) on a thread of its
// own, so that the thread that receives and writes never waits for the
// disk. The descriptor is borrowed and must outlive the SyncThread.
class SyncThread {
 public:
  explicit SyncThread(int fd);
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;
  // Lets a sync in progress end, then joins the thread.
  ~SyncThread();

  // Asks for a sync of everything written so far; never waits for the disk
  // (the lock is never held over a sync). Requests that come while a sync
  // runs are served by one more sync after it.
  void request();
  // Asks for the write-back of what was written to start, without waiting
  // for it: the disk's work, and the system's to hand it over, then come in
  // small pieces, not all at the next sync. Served unless a sync is asked
  // for too, which does it anyway.
  void write_behind();
  // The errno of the first sync that failed, or 0.
  int failure() const { return failure_.load(); }
  // Lets a sync in progress end and joins the thread; then failure(), which
  // no sync can change any more. A failed write-back is reported only once,
  // so a sync after this one would not see it again.
  int stop();

 private:
  void run();

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t requested_ = 0;  // guarded by mutex_, as are behind_ and stopping_
  bool behind_ = false;
  bool stopping_ = false;
  std::atomic<int> failure_{0};
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace qps::record
