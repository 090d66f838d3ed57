#include "capture/capture_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace qps {
namespace {

constexpr std::uint32_t MAGIC_LITTLE_MICRO = 0xA1B2C3D4;
constexpr std::uint32_t MAGIC_LITTLE_NANO = 0xA1B23C4D;
constexpr std::uint32_t MAGIC_BIG_MICRO = 0xD4C3B2A1;
constexpr std::uint32_t MAGIC_BIG_NANO = 0x4D3CB2A1;
constexpr std::size_t MAGIC_LEN = 4;

template <std::endian ORDER, typename T>
T load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (ORDER != std::endian::native) {
    if constexpr (sizeof value == 2) {
      value = static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(value)));
    } else {
      value = static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
    }
  }
  return value;
}

template <std::endian ORDER>
FileHeader decode_file_header(const std::byte* at) {
  return FileHeader{
      .magic = load<std::endian::little, std::uint32_t>(at),
      .version_major = load<ORDER, std::uint16_t>(at + 4),
      .version_minor = load<ORDER, std::uint16_t>(at + 6),
      .thiszone = load<ORDER, std::int32_t>(at + 8),
      .sigfigs = load<ORDER, std::uint32_t>(at + 12),
      .snaplen = load<ORDER, std::uint32_t>(at + 16),
      .linktype = load<ORDER, std::uint32_t>(at + 20),
  };
}

Unexpected<CaptureError> fail(CaptureError::Kind kind) { return Unexpected{CaptureError(kind)}; }

}  // namespace

Result<CaptureReader, CaptureError> CaptureReader::open(std::size_t capacity, UniqueFd file) {
  // Value-initialised: zero-filled, once, for the reader's whole life.
  auto buffer = std::make_unique<std::byte[]>(capacity);
  // One read only: a source that delivers less than a header to it is
  // refused rather than waited for. On every failure `file` closes here.
  const ssize_t got = ::read(file.get(), buffer.get(), capacity);
  if (got < 0) return fail(CaptureError::Kind::ReadError);
  const auto end = static_cast<std::size_t>(got);
  if (end < MAGIC_LEN) return fail(CaptureError::Kind::Incomplete);

  const auto magic = load<std::endian::little, std::uint32_t>(buffer.get());
  if (magic != MAGIC_LITTLE_MICRO && magic != MAGIC_LITTLE_NANO && magic != MAGIC_BIG_MICRO &&
      magic != MAGIC_BIG_NANO) {
    return fail(CaptureError::Kind::HeaderNotRecognized);
  }
  if (end < FILE_HEADER_LEN) return fail(CaptureError::Kind::Incomplete);

  const bool big_endian = (magic & 0xFFFF) == 0xB2A1;
  const FileHeader header = big_endian ? decode_file_header<std::endian::big>(buffer.get())
                                       : decode_file_header<std::endian::little>(buffer.get());
  const bool swap_bytes = big_endian != (std::endian::native == std::endian::big);
  return CaptureReader(std::move(file), std::move(buffer), capacity, end, header, swap_bytes);
}

CaptureReader::CaptureReader(UniqueFd file, std::unique_ptr<std::byte[]> buffer,
                             std::size_t capacity, std::size_t end, const FileHeader& header,
                             bool swap_bytes)
    : file_(std::move(file)),
      buffer_(std::move(buffer)),
      capacity_(capacity),
      end_(end),
      header_(header),
      swap_bytes_(swap_bytes) {}

Result<SizedBlock, CaptureError> CaptureReader::header_block() {
  // The header's 24 bytes stay buffered until the caller advances past them.
  header_sent_ = true;
  return SizedBlock{FILE_HEADER_LEN, header_};
}

Result<SizedBlock, CaptureError> CaptureReader::shortage() const {
  if (position_ == end_ && exhausted_) return fail(CaptureError::Kind::Eof);
  return fail(CaptureError::Kind::Incomplete);
}

Result<void, CaptureError> CaptureReader::read_more() {
  const std::size_t unconsumed = end_ - position_;
  std::memmove(buffer_.get(), buffer_.get() + position_, unconsumed);
  position_ = 0;
  end_ = unconsumed;
  if (end_ == capacity_) return {};
  const ssize_t got = ::read(file_.get(), buffer_.get() + end_, capacity_ - end_);
  if (got < 0) return fail(CaptureError::Kind::ReadError);
  exhausted_ = got == 0;
  end_ += static_cast<std::size_t>(got);
  return {};
}

CaptureReader::Shortfall CaptureReader::shortfall() const {
  const std::size_t unconsumed = end_ - position_;
  // Decided from the record header alone: waiting for a full buffer first
  // would cost reads that cannot help.
  if (unconsumed >= RECORD_HEADER_LEN &&
      std::uint64_t{RECORD_HEADER_LEN} + pending_caplen() > capacity_) {
    return Shortfall::OversizeRecord;
  }
  return exhausted_ ? Shortfall::TruncatedTail : Shortfall::NeedsRead;
}

std::uint32_t CaptureReader::pending_caplen() const {
  if (end_ - position_ < RECORD_HEADER_LEN) return 0;
  return record_fields(buffer_.get() + position_)[2];
}

}  // namespace qps
