#include "record/recording_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/folder.hpp"
#include "base/io_error.hpp"
#include "format/capture_format.hpp"
#include "format/record_header.hpp"
#include "output/output_record.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

RecordingFile::RecordingFile(UniqueFd owned, int fd, std::string name, Clock::time_point now)
    : owned_(std::move(owned)), fd_(fd), name_(std::move(name)), last_sync_(now) {
  buffer_.reserve(output::WRITE_BUFFER_RESERVE);
}

RecordingFile::~RecordingFile() {
  // Moved from, finished, or failed in a write: nothing is left to give back.
  if (sync_ != nullptr) (void)end_syncs();
}

RecorderError RecordingFile::failure(int code) const {
  return RecorderError(RecorderError::Kind::Output, name_, IoError::from_errno(code).display());
}

namespace {

// The file under a hidden name of its own beside `path`, for a system
// without O_TMPFILE; the name is left in `temporary`. Made with the mode a
// plain create gives.
UniqueFd open_temporary(const std::string& path, std::string& temporary) {
  const std::size_t slash = path.rfind('/');
  temporary = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
              path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return fd;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd.get(), 0666 & ~mask);
  return fd;
}

// Gives the file open as `fd` (or named `temporary`) the name `path`, which
// must not exist; 0 or the errno.
int name_file(int fd, const std::string& temporary, const std::string& path) {
  if (temporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // File systems without the flag: a second name, then the first removed.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temporary.c_str(), path.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

}  // namespace

Result<RecordingFile, RecorderError> RecordingFile::create(const std::string& path,
                                                           Clock::time_point now) {
  if (path == "-") return create_standard_output(now);
  const std::string name = shown_name(path);
  const auto refusal = [&name](int code) {
    return Unexpected{RecorderError(
        RecorderError::Kind::Output, name,
        code == EEXIST ? std::string(EXISTS_CAUSE) : IoError::from_errno(code).display())};
  };
  // Never an existing file, nor what a symbolic link there points to; asked
  // first only to say so before anything is made, as naming it checks again.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) return refusal(EEXIST);

  // Nameless until its header is on the disk, so that the name never shows
  // a file that is no capture, whenever the recorder is killed.
  std::string temporary;
  UniqueFd owned;
  if (::access("/proc/self/fd", X_OK) == 0) {
    owned.reset(::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!owned.valid() && errno != EOPNOTSUPP && errno != EISDIR) return refusal(errno);
  }
  if (!owned.valid()) {
    owned = open_temporary(path, temporary);
    if (!owned.valid()) return refusal(errno);
  }
  const int fd = owned.get();
  RecordingFile file(std::move(owned), fd, name, now);
  file.cuttable_ = true;
  output::append_file_header(file.buffer_, Precision::Nanoseconds);
  auto started = file.write_out();
  if (started && ::fdatasync(fd) != 0) started = Unexpected{file.failure(errno)};
  if (started) {
    if (const int code = name_file(fd, temporary, path); code != 0) started = refusal(code);
  }
  if (!started) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    return Unexpected{std::move(started).error()};
  }
  file.unsynced_ = false;
  // The name itself survives a crash once its folder is synced.
  sync_folder_of(path);
  // Blocks reserved in memory would only take memory from the machine.
  file.reserving_ = on_disk(fd);
  file.sync_ = std::make_unique<SyncThread>(fd, file.reserving_);
  return file;
}

Result<RecordingFile, RecorderError> RecordingFile::create_standard_output(Clock::time_point now) {
  const std::string name(STANDARD_OUTPUT_SUBJECT);
  struct stat status {};
  if (::fstat(STDOUT_FILENO, &status) != 0) {
    return Unexpected{
        RecorderError(RecorderError::Kind::Output, name, IoError::from_errno(errno).display())};
  }
  // `>>` onto an earlier capture would make one file of two; and binary
  // on a terminal is noise that can upset it.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    return Unexpected{RecorderError(RecorderError::Kind::Output, name,
                                    std::string(STANDARD_OUTPUT_HOLDS_DATA_CAUSE))};
  }
  if (::isatty(STDOUT_FILENO) == 1) {
    return Unexpected{RecorderError(RecorderError::Kind::Output, name,
                                    std::string(STANDARD_OUTPUT_TERMINAL_CAUSE))};
  }
  const bool syncable = S_ISREG(status.st_mode);
  if (syncable) {
    // An empty file open past its start (`1<>FILE` after a seek) would get
    // zeros before the header, and no capture; appending writes at the
    // end, wherever the descriptor stands.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const off_t offset = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (flags != -1 && (flags & O_APPEND) == 0 && offset > 0) {
      return Unexpected{
          RecorderError(RecorderError::Kind::Output, name,
                        standard_output_offset_cause(static_cast<std::uint64_t>(offset)))};
    }
  }
  RecordingFile file(UniqueFd(), STDOUT_FILENO, name, now);
  // The file was empty: all it holds from here on is the recording's.
  file.cuttable_ = syncable;
  output::append_file_header(file.buffer_, Precision::Nanoseconds);
  auto started = file.write_out();
  if (started && syncable && ::fdatasync(STDOUT_FILENO) != 0) {
    started = Unexpected{file.failure(errno)};
  }
  if (!started) return Unexpected{std::move(started).error()};
  file.unsynced_ = false;
  if (syncable) file.sync_ = std::make_unique<SyncThread>(STDOUT_FILENO);
  return file;
}

Result<void, RecorderError> RecordingFile::append(const Timestamp& time,
                                                  const output::UdpDatagram& datagram,
                                                  Clock::time_point now) {
  if (buffer_.empty()) oldest_ = now;
  // A receive time of the system clock always fits the file's times.
  (void)output::append_record(buffer_, time, Precision::Nanoseconds, datagram);
  if (buffer_.size() < output::WRITE_BUFFER_SIZE) return {};
  return write_out();
}

Result<void, RecorderError> RecordingFile::tick(Clock::time_point now) {
  if (!buffer_.empty() && now - oldest_ >= WRITE_INTERVAL) {
    auto written = write_out();
    if (!written) return written;
  }
  if (sync_ == nullptr) return {};
  if (unsynced_ && now - last_sync_ >= SYNC_INTERVAL) {
    sync_->request();
    last_sync_ = now;
    unsynced_ = false;
  }
  if (const int code = sync_->failure(); code != 0) return Unexpected{failure(code)};
  return {};
}

RecordingFile::Clock::time_point RecordingFile::next_tick() const {
  Clock::time_point next = Clock::time_point::max();
  if (!buffer_.empty()) next = oldest_ + WRITE_INTERVAL;
  if (sync_ != nullptr && unsynced_) next = std::min(next, last_sync_ + SYNC_INTERVAL);
  return next;
}

Result<void, RecorderError> RecordingFile::finish() {
  auto written = write_out();
  if (!written) return written;
  if (sync_ != nullptr) {
    if (const int code = end_syncs(); code != 0) return Unexpected{failure(code)};
    if (::fdatasync(fd_) != 0) return Unexpected{failure(errno)};
  }
  // Some file systems report a failed write only when the file is closed.
  if (owned_.valid() && ::close(owned_.release()) != 0) return Unexpected{failure(errno)};
  return {};
}

Result<void, RecorderError> RecordingFile::write_out() {
  std::size_t done = 0;
  int code = 0;
  while (done < buffer_.size()) {
    const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    // Tried again after a signal, and after waiting for a non-blocking pipe
    // whose reader lags: the record in hand must still go whole.
    const bool would_block = written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if ((written < 0 && errno == EINTR) || (would_block && wait_writable())) continue;
    // A zero-byte write of a non-empty buffer would loop for ever.
    code = written < 0 ? errno : EIO;
    break;
  }
  if (code == 0) {
    file_size_ += buffer_.size();
    buffer_.clear();
    unsynced_ = true;
    if (sync_ != nullptr && file_size_ - behind_from_ >= WRITE_BEHIND_BYTES) {
      sync_->write_behind(file_size_);
      behind_from_ = file_size_;
    }
    return {};
  }
  // Cut back to whole records, so that every reader takes the file without
  // complaint. Where it cannot be cut (a pipe), the replay still stops
  // cleanly before a record cut off at the end.
  // Standard output may be a file that something else writes to as well:
  // cut only while it holds nothing but the recording.
  const std::size_t kept = whole_records(done);
  struct stat status {};
  const bool ours_alone =
      owned_.valid() || (cuttable_ && ::fstat(fd_, &status) == 0 &&
                         static_cast<std::uint64_t>(status.st_size) == file_size_ + done);
  const bool cut = kept < done && cuttable_ && ours_alone &&
                   ::ftruncate(fd_, static_cast<off_t>(file_size_ + kept)) == 0;
  file_size_ += cut ? kept : done;
  if (sync_ != nullptr) {
    (void)end_syncs();
    (void)::fdatasync(fd_);
  }
  buffer_.clear();
  return Unexpected{failure(code)};
}

int RecordingFile::end_syncs() {
  const int code = sync_->stop();
  sync_.reset();
  // Cutting a file at its length gives back the blocks past it; a file of
  // its own is exactly file_size_ long.
  if (reserving_) (void)::ftruncate(fd_, static_cast<off_t>(file_size_));
  reserving_ = false;
  return code;
}

bool RecordingFile::wait_writable() {
  for (;;) {
    std::array<pollfd, 2> ready = {pollfd{fd_, POLLOUT, 0}, pollfd{watched_fd_, POLLIN, 0}};
    const int got = ::poll(ready.data(), watched_fd_ >= 0 ? 2 : 1, -1);
    if (got < 0 && errno != EINTR) return false;
    if (got > 0 && (ready[1].revents & POLLIN) != 0 && watched_ready_) watched_ready_();
    // A gone reader shows as POLLERR; the write then says so.
    if (got > 0 && ready[0].revents != 0) return true;
  }
}

std::size_t RecordingFile::whole_records(std::size_t written) const {
  // The first piece begins with the file header, which is whole or nothing.
  std::size_t at = file_size_ == 0 ? FILE_HEADER_LEN : 0;
  if (written < at) return 0;
  while (at + RECORD_HEADER_LEN <= written) {
    // The records are ours, little-endian as every output capture.
    const std::size_t end =
        at + RECORD_HEADER_LEN + decode_record_header(&buffer_[at], std::endian::little).caplen;
    if (end > written) break;
    at = end;
  }
  return at;
}

}  // namespace qps::record
