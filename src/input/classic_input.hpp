#pragma once

// The classic pcap format as capture tools write it: either byte order,
// microsecond or nanosecond times, and the modified format with longer
// record headers that capture tools read too.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "format/timestamp.hpp"
#include "input/capture_record.hpp"
#include "input/input_stream.hpp"
#include "input/read_error.hpp"

namespace qps::input {

// Reads the records of a classic file from its stream. Errors give the
// cause only; the source names the input.
class ClassicInput {
 public:
  // Reads the file header at the start of `stream`, which holds at least
  // the four bytes of a magic. Fails with an Input error for a magic it
  // does not read (a compressed file's told as such), a file cut
  // off inside its header, a version it does not read or a damaged
  // link-type field, and with a LinkType error for a link type the
  // companion does not decode.
  static Result<ClassicInput, ReadError> open(InputStream& stream);

  // Whether the file is in the modified format, whose magic the replay
  // refuses.
  bool is_modified() const { return modified_; }
  Precision precision() const { return precision_; }
  LinkType link() const { return link_; }

  // The next record, or nullopt at the end of the file. A file cut off
  // inside its last record ends there (see cut_off()). A record longer
  // than the file's snap length is read up to it (see over_snap_length()).
  // Fails with an Input error for a damaged record.
  Result<std::optional<CaptureRecord>, ReadError> next(InputStream& stream);

  bool cut_off() const { return cut_off_; }
  const OverSnapLength& over_snap_length() const { return over_snap_length_; }

 private:
  // How the two length fields of a record header are ordered: early
  // versions of the format stored them the other way round.
  enum class Lengths { InOrder, Swapped, SwappedWhenCaptureIsLonger };

  ClassicInput(std::endian order, Precision precision, bool modified, LinkType link,
               std::uint32_t snap_length, Lengths lengths);

  std::endian order_;
  Precision precision_;
  bool modified_;
  LinkType link_;
  std::uint32_t cut_at_;  // where records are cut: the snap length, or the largest
  Lengths lengths_;
  std::size_t record_header_len_;
  std::uint64_t records_ = 0;
  bool cut_off_ = false;
  OverSnapLength over_snap_length_;
};

}  // namespace qps::input
