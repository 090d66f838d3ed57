#include "input/input_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/interruption.hpp"
#include "base/io_error.hpp"

namespace qps::input {

namespace {

// Room for the largest view and for reads large enough to cost few system
// calls.
constexpr std::size_t CAPACITY = 2 * MAX_PEEK;

}  // namespace

InputStream::InputStream(int fd)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(CAPACITY)),
      data_(buffer_.get()) {}

InputStream::InputStream(std::span<const std::byte> bytes)
    : fd_(-1), data_(bytes.data()), end_(bytes.size()), ended_(true), bytes_read_(bytes.size()) {}

Result<std::span<const std::byte>, ReadError> InputStream::fill(std::size_t count) {
  if (!buffer_) return std::span<const std::byte>(data_ + begin_, end_ - begin_);
  count = std::min(count, MAX_PEEK);
  if (begin_ + count > CAPACITY) {
    // What is left moves to the front; it is never more than one view.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < count && !ended_) {
    const ssize_t got = ::read(fd_, buffer_.get() + end_, CAPACITY - end_);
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
    const std::uint64_t wanted = std::min<std::uint64_t>(count - skipped, MAX_PEEK);
    auto bytes = peek(static_cast<std::size_t>(wanted));
    if (!bytes) return Unexpected{std::move(bytes).error()};
    const std::size_t step = std::min<std::size_t>(bytes->size(), static_cast<std::size_t>(wanted));
    if (step == 0) break;
    consume(step);
    skipped += step;
  }
  return skipped;
}

}  // namespace qps::input
