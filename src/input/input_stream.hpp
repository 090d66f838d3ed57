#pragma once

// The bytes of the input capture, read through one buffer: the two format
// readers look at what they need and move on, without copies, whether the
// input is a file, a pipe or standard input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "input/read_error.hpp"

namespace qps::input {

// The most bytes a reader may ask to see at once: a whole record or block
// must fit, with room to spare for reading ahead.
inline constexpr std::size_t MAX_PEEK = std::size_t{512} * 1024;
// The buffer a stream reads into unless told otherwise: room for the
// largest view and for reads large enough to cost few system calls.
inline constexpr std::size_t READ_BUFFER = 2 * MAX_PEEK;

// Reads a borrowed descriptor. Every failure is an Input error with the
// system's cause, or Interrupted when a signal asked to stop; any other
// interrupted read is made again. Move-only.
class InputStream {
 public:
  // Reads into a buffer of `buffer_size` bytes (at least 1); a view larger
  // than it makes it grow, up to READ_BUFFER, and it stays that large.
  explicit InputStream(int fd, std::size_t buffer_size = READ_BUFFER);
  // Bytes already in memory, borrowed: views point into them and nothing
  // is copied or read, so that fuzzing costs no buffer and no system call.
  explicit InputStream(std::span<const std::byte> bytes);
  InputStream(InputStream&&) noexcept = default;
  InputStream& operator=(InputStream&&) = delete;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream() = default;

  // The bytes from the current position on, at least `count` (at most
  // MAX_PEEK) of them unless the input ends first: then all that is left.
  // The view is valid until the next call that takes a count.
  Result<std::span<const std::byte>, ReadError> peek(std::size_t count) {
    if (end_ - begin_ >= count) return std::span<const std::byte>(data_ + begin_, end_ - begin_);
    return fill(count);
  }
  // Moves past `count` bytes, which a peek() showed.
  void consume(std::size_t count) {
    begin_ += count;
    position_ += count;
  }
  // Moves past `count` bytes, reading through them. Returns how many there
  // were before the input ended.
  Result<std::uint64_t, ReadError> skip(std::uint64_t count);

  // Bytes of the input before the current position, and read so far.
  std::uint64_t position() const { return position_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  Result<std::span<const std::byte>, ReadError> fill(std::size_t count);

  int fd_;
  std::unique_ptr<std::byte[]> buffer_;  // none for bytes in memory
  std::size_t capacity_ = 0;             // the buffer's size
  const std::byte* data_;                // the buffer, or the bytes in memory
  std::size_t begin_ = 0;                // the current position in the buffer
  std::size_t end_ = 0;                  // one past the last byte read into it
  bool ended_ = false;                   // a read found the end of the input
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace qps::input
