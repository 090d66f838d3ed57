#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qps::record {

// How far past its end a file written fast has its blocks reserved: about
// half a second of what is written (at most 128 MiB), taken 8 MiB at a time,
// so at most 136 MiB.
// Where the blocks are there already, the write-back of a sync allocates
// none, and so never holds the file's block map while a write waits for it;
// a slow recording reserves nothing, and a killed one keeps at most that
// much past its end.
class ReserveAhead {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t STEP = std::uint64_t{8} << 20;
  static constexpr std::uint64_t MOST = std::uint64_t{128} << 20;
  // The rate is taken over at least this long.
  static constexpr std::chrono::milliseconds WINDOW{250};

  // Notes that the file has `end` bytes at `now`.
  void written(Clock::time_point now, std::uint64_t end);
  // The next piece to reserve, {offset, length}, once it has been; none
  // when the reservation reaches far enough.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> next();
  // Past the last byte reserved (0: nothing).
  std::uint64_t reserved() const { return reserved_; }

 private:
  std::uint64_t end_ = 0;
  std::uint64_t ahead_ = 0;
  std::uint64_t reserved_ = 0;
  std::optional<Clock::time_point> window_start_;
  std::uint64_t window_end_ = 0;
};

// How far from the start a write-behind of a file `end` bytes long goes;
// 0: not at all (to the system, a length of 0 means the whole file).
// Write-back holds the pages it takes locked until they are handed to the
// disk, however long that waits (for a bitmap, or the disk's throttling),
// and the next write goes into the last page: so it stops at a 2-MiB
// multiple at least 4 MiB short of the end, past any page the page cache
// makes from the recorder's writes of a few hundred KiB.
constexpr std::uint64_t write_behind_reach(std::uint64_t end) {
  constexpr std::uint64_t MARGIN = std::uint64_t{4} << 20;
  constexpr std::uint64_t PAGE_MOST = std::uint64_t{2} << 20;
  return end > MARGIN ? (end - MARGIN) / PAGE_MOST * PAGE_MOST : 0;
}

// Makes what was written to a file durable (fdatasync) on a thread of its
// own, so that the thread that receives and writes never waits for the
// disk. The descriptor is borrowed and must outlive the SyncThread. With
// `reserve`, blocks are reserved past the end of a file written fast
// (ReserveAhead), and stay so when the thread ends: the file's owner gives
// them back by cutting the file at its length.
class SyncThread {
 public:
  explicit SyncThread(int fd, bool reserve = false);
  SyncThread(const SyncThread&) = delete;
  SyncThread& operator=(const SyncThread&) = delete;
  // Lets a sync in progress end, then joins the thread.
  ~SyncThread();

  // Asks for a sync of everything written so far; never waits for the disk
  // (the lock is never held over a sync). Requests that come while a sync
  // runs are served by one more sync after it.
  void request();
  // Asks for the write-back of what was written, the file now `end` bytes
  // long, to start without waiting for it, up to write_behind_reach(end):
  // the disk's work, and the system's to hand it over, then come in small
  // pieces, not all at the next sync. Served unless a sync is asked for
  // too, which writes everything anyway.
  void write_behind(std::uint64_t end);
  // The errno of the first sync that failed, or 0.
  int failure() const { return failure_.load(); }
  // Lets a sync in progress end and joins the thread; then failure(), which
  // no sync can change any more. A failed write-back is reported only once,
  // so a sync after this one would not see it again.
  int stop();

 private:
  void run();
  // Reserves what `plan` asks for, and says whether it reserved any; gives
  // up for good on the first failure (a file system without reservations,
  // a full disk: writes then allocate as they go).
  bool reserve(std::uint64_t end);
  // The allocator reads a block group's bitmap from the disk the first time
  // it looks at the group (and again once that memory went to other use),
  // while a reservation holds the file's lock, so a write waits for the
  // read: 5 ms a group on a busy disk, far more in a bad moment. So the
  // stretch of the device past the file's block at `offset` is looked at
  // beforehand, with no lock held (its free-space map, only counted), and
  // its bitmaps are in memory when the reservations come. Looked at again
  // once the file has come halfway through it, or WARM_AGAIN after, in case
  // the memory was taken back; never again once the file system refuses.
  void warm_past(std::uint64_t offset);
  static constexpr std::uint64_t WARM_REACH = std::uint64_t{1} << 30;
  static constexpr std::chrono::seconds WARM_AGAIN{5};

  int fd_;
  bool reserving_;
  bool warming_;
  std::uint64_t warmed_from_ = 0;  // the stretch of the device looked at, and when
  std::uint64_t warmed_to_ = 0;
  std::chrono::steady_clock::time_point warmed_at_;
  ReserveAhead plan_;  // used by the thread alone
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t requested_ = 0;  // guarded by mutex_, as are behind_ and stopping_
  bool behind_ = false;
  std::uint64_t end_ = 0;
  bool stopping_ = false;
  std::atomic<int> failure_{0};
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace qps::record
