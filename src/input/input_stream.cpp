#include "input/input_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/interruption.hpp"
#include "base/io_error.hpp"

namespace qps::input {

InputStream::InputStream(int fd, std::size_t buffer_size)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(buffer_size)),
      capacity_(buffer_size),
      data_(buffer_.get()) {}

InputStream::InputStream(std::span<const std::byte> bytes)
    : fd_(-1), data_(bytes.data()), end_(bytes.size()), ended_(true), bytes_read_(bytes.size()) {}

Result<std::span<const std::byte>, ReadError> InputStream::fill(std::size_t count) {
  if (!buffer_) return std::span<const std::byte>(data_ + begin_, end_ - begin_);
  count = std::min(count, MAX_PEEK);
  const std::size_t held = end_ - begin_;
  if (count > capacity_) {
    // A view larger than the buffer: one twice its size, as the default
    // buffer is to the largest view, so that reads stay large.
    const std::size_t grown = std::min(2 * count, READ_BUFFER);
    auto larger = std::make_unique_for_overwrite<std::byte[]>(grown);
    std::memcpy(larger.get(), buffer_.get() + begin_, held);
    buffer_ = std::move(larger);
    capacity_ = grown;
    data_ = buffer_.get();
    begin_ = 0;
    end_ = held;
  } else if (begin_ + count > capacity_ || held == 0) {
    // What is left, never more than one view, moves to the front, so that
    // the reads fill the rest.
    std::memmove(buffer_.get(), buffer_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  while (end_ - begin_ < count && !ended_) {
    const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
    if (got < 0) {
      // A signal that asks to stop ends the read; any other is not ours.
      if (errno == EINTR && interruption() == 0) continue;
      if (interruption() != 0) return Unexpected{ReadError::interrupted(interruption())};
      return Unexpected{ReadError(ReadError::Kind::Input, IoError::from_errno(errno).display())};
    }
    if (got == 0) ended_ = true;
    end_ += static_cast<std::size_t>(got);
    bytes_read_ += static_cast<std::uint64_t>(got);
  }
  return std::span<const std::byte>(buffer_.get() + begin_, end_ - begin_);
}

Result<std::uint64_t, ReadError> InputStream::skip(std::uint64_t count) {
  std::uint64_t skipped = 0;
  while (skipped < count) {
    // Whatever the buffer holds, or one read's worth: no view is needed,
    // so the buffer never grows for a skip.
    auto bytes = peek(1);
    if (!bytes) return Unexpected{std::move(bytes).error()};
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes->size(), count - skipped));
    if (step == 0) break;
    consume(step);
    skipped += step;
  }
  return skipped;
}

}  // namespace qps::input
