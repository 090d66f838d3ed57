#pragma once

// The source: the input capture, classic pcap or pcapng, read by the
// companion's own readers, record by record.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "format/timestamp.hpp"
#include "input/capture_record.hpp"
#include "input/input_stream.hpp"
#include "kit/failure.hpp"

namespace qps::input {

// A capture: classic pcap in any byte order and precision (and the
// modified format), or pcapng with any number of sections and interfaces.
// Timestamps keep the classic file's precision; pcapng ones come in
// nanoseconds. Its readers give only the cause of a failure; it adds the
// input's name. Owns the file (not standard input); move-only.
class CaptureSource {
 public:
  // How messages name `path`: "standard input" for "-".
  static std::string name_of(const std::string& path);

  // Opens `path`, "-" for standard input, and reads its header: for pcapng
  // up to its first interface. Fails with an Input error naming the file,
  // a LinkType error for a classic file's link type the companion does not
  // decode, or Interrupted when a signal arrived. It reads through a buffer
  // of `buffer_size` bytes, which grows for a record or block larger than
  // that (see InputStream).
  static Result<CaptureSource, kit::Failure> open(const std::string& path,
                                                  std::size_t buffer_size = READ_BUFFER);
  // The same over a descriptor it borrows, named `name` in messages.
  static Result<CaptureSource, kit::Failure> open_descriptor(int fd, std::string name,
                                                             std::size_t buffer_size = READ_BUFFER);
  // The same over bytes in memory, which it borrows: they must outlive it.
  static Result<CaptureSource, kit::Failure> open_memory(std::span<const std::byte> bytes,
                                                         std::string name);

  CaptureSource(CaptureSource&&) noexcept;
  CaptureSource& operator=(CaptureSource&&) = delete;
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;
  ~CaptureSource();

  bool is_pcapng() const;
  // Classic pcap with a magic other than the standard four: the modified
  // format, which capture tools read and the replay does not.
  bool is_modified_pcap() const;
  Precision precision() const;
  // The status of the opened file, to compare with the output.
  const struct stat& status() const;
  // The link type of the file, or of a pcapng file's first interface
  // (Ethernet when it has none the companion decodes): for compiling a
  // filter before any record is read.
  LinkType first_link() const;

  // The next record, or nullopt at the end of the file. A file cut off
  // inside its last record or block ends there (see cut_inside()), and so
  // does a pcapng file at zero bytes where a block should start, followed
  // by no block up to its end (see zero_tail()). Fails with an Input error
  // naming the file and what is damaged, a LinkType error for a packet of
  // a pcapng interface the companion does not decode, or Interrupted when
  // a signal arrived.
  Result<std::optional<CaptureRecord>, kit::Failure> next();
  bool cut_off() const;
  // What the file was cut off inside: Nothing unless cut_off().
  CutInside cut_inside() const;
  // What ended a pcapng file from zero bytes on where a block should start,
  // which is then cut off; else none.
  ZeroTail zero_tail() const;
  // pcapng sections skipped for a version not read, and the first such
  // version ("2.0"); 0 and empty for classic pcap.
  std::uint64_t skipped_sections() const;
  std::string skipped_version() const;
  // Records longer than the snap length of their file or interface.
  const OverSnapLength& over_snap_length() const;

  // Bytes read from the file so far, and its size when known (0 if not).
  std::uint64_t bytes_read() const;
  std::uint64_t size() const;

 private:
  struct State;
  explicit CaptureSource(std::unique_ptr<State> state);
  static Result<CaptureSource, kit::Failure> start(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace qps::input
