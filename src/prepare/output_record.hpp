#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "format/capture_format.hpp"
#include "format/timestamp.hpp"
#include "prepare/frame_decoder.hpp"

namespace qps::prepare {

// Appends the 24-byte header of an output capture: little-endian, link type
// NULL, with the magic of `precision`.
void append_file_header(std::vector<std::byte>& out, Precision precision);

// Appends one record: its 16-byte header, then exactly HEADER_STRIP_LEN bytes
// of headers (the 4-byte family AF_INET, a 20-byte IPv4 header with valid
// lengths and checksum, an 8-byte UDP header with the original ports), then
// the payload. IPv4 addresses are kept; an IPv6 address becomes its IPv4
// address when it is IPv4-mapped, else 0.0.0.0. The payload must be at most
// MAX_REPLAY_PAYLOAD bytes.
void append_record(std::vector<std::byte>& out, const Timestamp& time, const UdpDatagram& datagram);

// Writes an output capture to a borrowed descriptor through one buffer.
class OutputWriter {
 public:
  OutputWriter(int fd, Precision precision);
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Buffers the record, writing the buffer out when it is full. Fails with
  // the write's error.
  Result<void, IoError> write(const Timestamp& time, const UdpDatagram& datagram);
  // Writes out what is buffered.
  Result<void, IoError> flush();

 private:
  int fd_;
  std::vector<std::byte> buffer_;
};

}  // namespace qps::prepare
