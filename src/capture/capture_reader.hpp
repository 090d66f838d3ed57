#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "capture/capture_error.hpp"
#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/record_header.hpp"

namespace qps {

// One packet record. `ts_subsec` is in the unit the magic names, as stored.
struct PacketRecord {
  std::uint32_t ts_sec, ts_subsec, caplen, origlen;
  // The captured bytes, inside the reader's buffer: valid until the next
  // advance() or read_more() on the reader that handed it out.
  std::span<const std::byte> data;
};

using CaptureBlock = std::variant<FileHeader, PacketRecord>;

// A block and the number of buffered bytes it occupies: 24 for the header,
// 16 + caplen for a record. Hand block_size back to advance().
struct SizedBlock {
  std::size_t block_size;
  CaptureBlock block;
};

// Reads a classic capture file incrementally through one fixed buffer: first
// the header block, then one record per record in the file, in file order.
// Owns the file and the buffer; move-only. A moved-from reader may only be
// destroyed or assigned to.
class CaptureReader {
 public:
  // Why the last next_block() answered Incomplete.
  enum class Shortfall {
    NeedsRead,       // read_more() can make progress
    TruncatedTail,   // the last read_more() read nothing; a partial record remains
    OversizeRecord,  // the buffered record header says caplen > capacity - 16
  };

  // Takes the file and makes exactly one read() into a zero-filled buffer of
  // `capacity` bytes, neither repeated after a short read nor retried after
  // EINTR. Fails with ReadError if that read fails, Incomplete if it brought
  // fewer than 4 bytes (or fewer than 24 after an accepted magic),
  // HeaderNotRecognized for any other first four bytes. On failure the file
  // is closed.
  static Result<CaptureReader, CaptureError> open(std::size_t capacity, UniqueFd file);

  CaptureReader(CaptureReader&&) noexcept = default;
  CaptureReader& operator=(CaptureReader&&) noexcept = default;
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;
  ~CaptureReader() = default;

  // The header block first, then the record at the current position. Does
  // not move the position: asked again without advance(), it hands out the
  // same record. Fails with Incomplete when the record is not all buffered
  // (see shortfall()), with Eof once nothing is left and the file is done.
  Result<SizedBlock, CaptureError> next_block();

  // Releases `block_size` bytes at the position, at most the unconsumed ones.
  void advance(std::size_t block_size) { position_ += std::min(block_size, end_ - position_); }

  // Moves the unconsumed bytes to the start of the buffer, then makes one
  // read() into the free tail (none if the buffer is full). Fails with
  // ReadError; the compaction stays. Invalidates every record's data.
  Result<void, CaptureError> read_more();

  // Meaningful right after next_block() answered Incomplete, so that no
  // caller refills for ever: only NeedsRead promises that read_more() helps.
  Shortfall shortfall() const;
  // The caplen of the buffered record header, 0 if none is buffered;
  // for OversizeRecord, the caplen that can never fit.
  std::uint32_t pending_caplen() const;

  // The whole storage, for checks that a record's data lies inside it.
  std::span<const std::byte> buffer_view() const { return {buffer_.get(), capacity_}; }

 private:
  CaptureReader(UniqueFd file, std::unique_ptr<std::byte[]> buffer, std::size_t capacity,
                std::size_t end, const FileHeader& header, std::endian order);

  // The rare answers of next_block(), kept out of its inlined body.
  Result<SizedBlock, CaptureError> header_block();
  Result<SizedBlock, CaptureError> shortage() const;

  UniqueFd file_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_;
  std::size_t position_ = 0;  // first unconsumed byte
  std::size_t end_;           // one past the last filled byte
  FileHeader header_;
  std::endian order_;  // the file's byte order
  bool header_sent_ = false;
  bool exhausted_ = false;  // the last read in read_more() returned 0 bytes
};

// Inline, as it runs once per record: built in the caller's frame, the block
// is not copied through the stack, where the copy stalled on store
// forwarding and cost more than the decoding itself.
inline Result<SizedBlock, CaptureError> CaptureReader::next_block() {
  if (!header_sent_) [[unlikely]] {
    return header_block();
  }
  const std::size_t unconsumed = end_ - position_;
  if (unconsumed < RECORD_HEADER_LEN) [[unlikely]] {
    return shortage();
  }
  const std::byte* record = buffer_.get() + position_;
  const auto [ts_sec, ts_subsec, caplen, origlen] = decode_record_header(record, order_);
  // In 64 bits: a caplen near 2^32 must not wrap into a small block.
  const std::uint64_t block_size = std::uint64_t{RECORD_HEADER_LEN} + caplen;
  if (block_size > unconsumed) [[unlikely]] {
    return shortage();
  }
  return SizedBlock{static_cast<std::size_t>(block_size),
                    PacketRecord{ts_sec, ts_subsec, caplen, origlen,
                                 std::span(record + RECORD_HEADER_LEN, caplen)}};
}

}  // namespace qps
