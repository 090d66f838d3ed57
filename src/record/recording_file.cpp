#include "record/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/folder.hpp"
#include "base/io_error.hpp"
#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "prepare/output_record.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

RecordingFile::RecordingFile(UniqueFd owned, int fd, std::string name, Clock::time_point now)
    : owned_(std::move(owned)), fd_(fd), name_(std::move(name)), last_sync_(now) {
  buffer_.reserve(prepare::WRITE_BUFFER_RESERVE);
}

RecordError RecordingFile::failure(int code) const {
  return RecordError(RecordError::Kind::Output, name_, IoError::from_errno(code).display());
}

Result<RecordingFile, RecordError> RecordingFile::create(const std::string& path,
                                                         Clock::time_point now) {
  const bool standard_output = path == "-";
  UniqueFd owned;
  if (!standard_output) {
    // Never an existing file, nor what a symbolic link there points to.
    owned.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!owned.valid()) {
      if (errno == EEXIST) {
        return Unexpected{RecordError(RecordError::Kind::Output, path, std::string(EXISTS_CAUSE))};
      }
      return Unexpected{
          RecordError(RecordError::Kind::Output, path, IoError::from_errno(errno).display())};
    }
  }
  const int fd = standard_output ? STDOUT_FILENO : owned.get();
  RecordingFile file(std::move(owned), fd,
                     standard_output ? std::string(STANDARD_OUTPUT_SUBJECT) : path, now);
  struct stat status {};
  const bool syncable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  prepare::append_file_header(file.buffer_, Precision::Nanoseconds);
  auto started = file.write_out();
  if (started && syncable && ::fdatasync(fd) != 0) started = Unexpected{file.failure(errno)};
  if (!started) {
    // A file without its whole header is no capture, and holds nothing.
    if (!standard_output) ::unlink(path.c_str());
    return Unexpected{std::move(started).error()};
  }
  file.unsynced_ = false;
  if (syncable && !standard_output) {
    // The file itself survives a crash once its folder is synced.
    sync_folder_of(path);
  }
  if (syncable) file.sync_ = std::make_unique<SyncThread>(fd);
  return file;
}

Result<void, RecordError> RecordingFile::append(const Timestamp& time,
                                                const prepare::UdpDatagram& datagram,
                                                Clock::time_point now) {
  if (buffer_.empty()) oldest_ = now;
  // A receive time of the system clock always fits the file's times.
  (void)prepare::append_record(buffer_, time, Precision::Nanoseconds, datagram);
  if (buffer_.size() < prepare::WRITE_BUFFER_SIZE) return {};
  return write_out();
}

Result<void, RecordError> RecordingFile::tick(Clock::time_point now) {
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

Result<void, RecordError> RecordingFile::finish() {
  auto written = write_out();
  if (!written) return written;
  if (sync_ != nullptr) {
    const int code = sync_->stop();
    sync_.reset();
    if (code != 0) return Unexpected{failure(code)};
    if (::fdatasync(fd_) != 0) return Unexpected{failure(errno)};
  }
  // Some file systems report a failed write only when the file is closed.
  if (owned_.valid() && ::close(owned_.release()) != 0) return Unexpected{failure(errno)};
  return {};
}

Result<void, RecordError> RecordingFile::write_out() {
  std::size_t done = 0;
  int code = 0;
  while (done < buffer_.size()) {
    const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero-byte write of a non-empty buffer would loop for ever.
      code = written < 0 ? errno : EIO;
      break;
    }
  }
  if (code == 0) {
    file_size_ += buffer_.size();
    buffer_.clear();
    unsynced_ = true;
    if (sync_ != nullptr && file_size_ - behind_from_ >= WRITE_BEHIND_BYTES) {
      sync_->write_behind();
      behind_from_ = file_size_;
    }
    return {};
  }
  // Cut back to whole records, so that every reader takes the file without
  // complaint. Where it cannot be cut (a pipe), the replay still stops
  // cleanly before a record cut off at the end.
  // Standard output may be a file that held something before (`>>`): only a
  // file of our own is cut.
  const std::size_t kept = whole_records(done);
  const bool cut =
      kept < done && owned_.valid() && ::ftruncate(fd_, static_cast<off_t>(file_size_ + kept)) == 0;
  file_size_ += cut ? kept : done;
  if (sync_ != nullptr) {
    sync_.reset();
    (void)::fdatasync(fd_);
  }
  buffer_.clear();
  return Unexpected{failure(code)};
}

std::size_t RecordingFile::whole_records(std::size_t written) const {
  // The first piece begins with the file header, which is whole or nothing.
  std::size_t at = file_size_ == 0 ? FILE_HEADER_LEN : 0;
  if (written < at) return 0;
  while (at + RECORD_HEADER_LEN <= written) {
    const std::size_t end = at + RECORD_HEADER_LEN + load_le<std::uint32_t>(&buffer_[at + 8]);
    if (end > written) break;
    at = end;
  }
  return at;
}

}  // namespace qps::record
