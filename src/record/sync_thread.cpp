#include "record/sync_thread.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/fsmap.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <new>

#include "base/folder.hpp"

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
    : fd_(fd),
      reserving_(reserve),
      // Only ext4 reads block bitmaps as it allocates; elsewhere there is
      // nothing to read ahead.
      warming_(reserve && file_system_of(fd) == std::uint32_t{EXT4_SUPER_MAGIC}),
      thread_([this] { run(); }) {}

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

namespace {

// Where on the device the run of blocks holding `offset` ends: for the
// file's last block, where the allocator looks first for its next ones.
// None while that block is not allocated yet, or where the file system
// does not say.
std::optional<std::uint64_t> device_after(int fd, std::uint64_t offset) {
  alignas(fiemap) std::array<std::byte, sizeof(fiemap) + sizeof(fiemap_extent)> room{};
  auto* map = new (room.data()) fiemap{};  // and room for the one extent asked for
  map->fm_start = offset;
  map->fm_length = 1;
  map->fm_extent_count = 1;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents != 1) return std::nullopt;
  const fiemap_extent& extent = map->fm_extents[0];
  constexpr std::uint32_t NOT_ON_THE_DEVICE = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                              FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_ENCODED;
  if ((extent.fe_flags & NOT_ON_THE_DEVICE) != 0) return std::nullopt;
  return extent.fe_physical + extent.fe_length;
}

}  // namespace

void SyncThread::run() {
  // The header's block is on the disk: where the first reservation will
  // look for blocks is known before a datagram comes.
  if (warming_) warm_past(0);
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
    const bool reserved = reserving_ && reserve(end);
    if (sync) {
      if (::fdatasync(fd_) != 0) {
        int none = 0;
        failure_.compare_exchange_strong(none, errno);
      }
    } else if (const std::uint64_t reach = write_behind_reach(end); reach > 0) {
      // A failure shows again in the next sync, which reports it.
      (void)::sync_file_range(fd_, 0, static_cast<off_t>(reach), SYNC_FILE_RANGE_WRITE);
    }
    // After the sync, never before it: reading ahead may wait for the disk,
    // and the stretch read reaches well past the next reservations.
    if (warming_ && reserved) warm_past(plan_.reserved() - 1);
  }
}

void SyncThread::warm_past(std::uint64_t offset) {
  const auto from = device_after(fd_, offset);
  if (!from) return;
  const auto now = std::chrono::steady_clock::now();
  if (*from >= warmed_from_ && *from + WARM_REACH / 2 <= warmed_to_ &&
      now - warmed_at_ < WARM_AGAIN) {
    return;
  }
  struct stat file {};
  if (::fstat(fd_, &file) != 0) return;
  // The device as the file system numbers it in its map; one it does not
  // know is refused, which ends the reading ahead.
  const auto major = static_cast<std::uint32_t>(::major(file.st_dev));
  const auto minor = static_cast<std::uint32_t>(::minor(file.st_dev));
  const std::uint32_t device = (minor & 0xffU) | (major << 8U) | ((minor & ~0xffU) << 12U);
  // Asking for the free space of a stretch reads the bitmaps of its block
  // groups, as the allocator would; only counted, nothing copied out.
  fsmap_head head{};
  head.fmh_keys[0].fmr_device = device;
  head.fmh_keys[0].fmr_physical = *from;
  head.fmh_keys[1].fmr_device = device;
  head.fmh_keys[1].fmr_physical = *from + WARM_REACH;
  head.fmh_keys[1].fmr_owner = ~std::uint64_t{0};
  head.fmh_keys[1].fmr_offset = ~std::uint64_t{0};
  head.fmh_keys[1].fmr_flags = ~std::uint32_t{0};
  if (::ioctl(fd_, FS_IOC_GETFSMAP, &head) != 0) {
    warming_ = false;
    return;
  }
  warmed_from_ = *from;
  warmed_to_ = *from + WARM_REACH;
  warmed_at_ = now;
}

bool SyncThread::reserve(std::uint64_t end) {
  plan_.written(ReserveAhead::Clock::now(), end);
  bool reserved = false;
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
      return reserved;
    }
    reserved = true;
  }
  return reserved;
}

}  // namespace qps::record
