#include "capture/capture_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace qps {
namespace {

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

  const std::optional<ClassicVariant> variant =
      classic_variant(load_le<std::uint32_t>(buffer.get()));
  if (!variant) return fail(CaptureError::Kind::HeaderNotRecognized);
  if (end < FILE_HEADER_LEN) return fail(CaptureError::Kind::Incomplete);

  const FileHeader header = decode_file_header(buffer.get(), variant->order);
  return CaptureReader(std::move(file), std::move(buffer), capacity, end, header, variant->order);
}

CaptureReader::CaptureReader(UniqueFd file, std::unique_ptr<std::byte[]> buffer,
                             std::size_t capacity, std::size_t end, const FileHeader& header,
                             std::endian order)
    : file_(std::move(file)),
      buffer_(std::move(buffer)),
      capacity_(capacity),
      end_(end),
      header_(header),
      order_(order) {}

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
  return decode_record_header(buffer_.get() + position_, order_).caplen;
}

}  // namespace qps
