#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "format/timestamp.hpp"
#include "output/udp_datagram.hpp"
#include "record/recorder_error.hpp"
#include "record/sync_thread.hpp"

namespace qps::record {

// The capture being recorded: a new file that is at every moment a capture
// the replay plays, up to at most a record cut off at its end. Records are
// buffered and written out in large pieces, at least every WRITE_INTERVAL,
// so that a kill loses no more; what was written is synced to the disk at
// least every SYNC_INTERVAL, on a thread of its own, so that a power
// failure loses no more than about that. Move-only.
class RecordingFile {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds WRITE_INTERVAL{200};
  static constexpr std::chrono::seconds SYNC_INTERVAL{1};
  // The write-back of what was written starts, on the sync thread, once
  // this much more was written.
  static constexpr std::uint64_t WRITE_BEHIND_BYTES = std::uint64_t{1} << 20;

  // Creates `path`, which must not exist ("-": standard output, which must
  // be open, and neither a file with data in it, nor an empty file whose
  // descriptor stands past its start, nor a terminal), with the
  // file header (little-endian, nanoseconds, link type NULL) synced to the
  // disk before the name appears, and then the folder's entry for it. Fails
  // with an Output error naming the path, and then leaves nothing behind.
  static Result<RecordingFile, RecorderError> create(const std::string& path,
                                                     Clock::time_point now);

  RecordingFile(RecordingFile&&) noexcept = default;
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  // A file not finished (a sync that failed ends the recording so) still
  // gives back the blocks reserved past its end.
  ~RecordingFile();

  // Buffers the datagram as one record, received at `now`; writes the
  // buffer out once it is full. The payload must be at most
  // MAX_REPLAY_PAYLOAD bytes.
  Result<void, RecorderError> append(const Timestamp& time, const output::UdpDatagram& datagram,
                                     Clock::time_point now);
  // Does what is due at `now`: writes out records buffered for
  // WRITE_INTERVAL, asks for a sync SYNC_INTERVAL after the last. Fails with
  // a write's error, or a sync's that failed since.
  Result<void, RecorderError> tick(Clock::time_point now);
  // When tick() has something to do next; Clock::time_point::max() for
  // nothing.
  Clock::time_point next_tick() const;
  // Writes out everything, syncs it and waits for the disk, and closes the
  // file.
  Result<void, RecorderError> finish();

  // A failed write leaves the whole records before it in the file, cut
  // back to them where the file allows (a file of its own, or a standard
  // output that is a file nothing else wrote to), and synced; the file
  // takes no more.

  // A write that must wait for a reader that lags (standard output a
  // non-blocking pipe) waits for room; while it waits, `ready` is called
  // whenever `fd` becomes readable (a stop signal comes). Neither is owned;
  // both must outlive the file's writes.
  void watch_while_waiting(int fd, std::function<void()> ready) {
    watched_fd_ = fd;
    watched_ready_ = std::move(ready);
  }

 private:
  RecordingFile(UniqueFd owned, int fd, std::string name, Clock::time_point now);
  static Result<RecordingFile, RecorderError> create_standard_output(Clock::time_point now);

  Result<void, RecorderError> write_out();
  // Waits until the output takes more; false when the wait itself failed.
  bool wait_writable();
  // The bytes at the start of the buffer that form whole records, of the
  // `written` that reached the file.
  std::size_t whole_records(std::size_t written) const;
  RecorderError failure(int code) const;
  // Ends the sync thread and gives back the blocks it reserved past the end;
  // the errno of a sync that failed, or 0. There must be a sync thread.
  int end_syncs();

  UniqueFd owned_;  // invalid for standard output, which stays open
  int fd_;
  std::string name_;
  std::vector<std::byte> buffer_;
  std::uint64_t file_size_ = 0;    // bytes written, all whole records
  std::uint64_t behind_from_ = 0;  // file_size_ at the last write-behind
  Clock::time_point oldest_;       // when the first buffered record came
  Clock::time_point last_sync_;
  bool unsynced_ = false;
  std::unique_ptr<SyncThread> sync_;  // none for a pipe or a terminal
  // Whether the output may be cut back to whole records: a file of its own,
  // or a standard output that is a file which was empty.
  bool cuttable_ = false;
  // Whether the sync thread reserves blocks past the end: a file of its own
  // on a disk.
  bool reserving_ = false;
  int watched_fd_ = -1;
  std::function<void()> watched_ready_;
};

}  // namespace qps::record
