#pragma once

// The output record: one UDP datagram as a record of a classic capture
// that the replay sends exactly, and the writer of such captures.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "format/capture_format.hpp"
#include "format/timestamp.hpp"
#include "output/udp_datagram.hpp"

namespace qps::output {

// Whether a time fits a classic record's unsigned 32-bit seconds, or the
// end of that range it was moved to.
enum class TimeFit {
  Fits,
  RaisedToEarliest,  // before 1970-01-01 00:00:00 UTC
  LoweredToLatest,   // from 2106-02-07 06:28:16 UTC on
};

// A time as a classic record holds it.
struct ClassicTime {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;
  TimeFit fit = TimeFit::Fits;  // judged after any carry
  // Its fraction of a second held whole seconds (a damaged classic
  // record's), which were carried into its seconds.
  bool carried = false;
};

// `time` as a record of a capture in `precision` holds it: its whole seconds
// carried out of a fraction of a second or more; then unchanged when it
// fits, else the earliest time such a record holds or the latest (the last
// second with the largest fraction of `precision`). Never an invalid time.
ClassicTime classic_time(const Timestamp& time, Precision precision);

// Appends the 24-byte header of an output capture: little-endian, link type
// NULL, with the magic of `precision`.
void append_file_header(std::vector<std::byte>& out, Precision precision);

// What append_record puts before the payload: the record header and the
// headers the replay cuts.
inline constexpr std::size_t RECORD_HEADERS_LEN = RECORD_HEADER_LEN + HEADER_STRIP_LEN;

// Stores at `out` the RECORD_HEADERS_LEN bytes that append_record puts
// before the payload of the same record, for writers that place the payload
// themselves. Returns the time as stored.
ClassicTime store_record_headers(std::byte* out, const Timestamp& time, Precision precision,
                                 const UdpDatagram& datagram);

// Appends one record, stamped with classic_time(time, precision): its
// 16-byte header, then exactly HEADER_STRIP_LEN bytes of headers (the
// 4-byte family AF_INET, a 20-byte IPv4 header with valid lengths and
// checksum, an 8-byte UDP header with the original ports), then the
// payload. IPv4 addresses are kept; an IPv6 address becomes its IPv4
// address when it is IPv4-mapped, else 0.0.0.0. The payload must be at most
// MAX_REPLAY_PAYLOAD bytes. Returns the time as stored.
ClassicTime append_record(std::vector<std::byte>& out, const Timestamp& time, Precision precision,
                          const UdpDatagram& datagram);

// Output is written once this much is buffered: large writes cost little per
// record. A buffer of WRITE_BUFFER_RESERVE never grows, one record over that.
inline constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{256} * 1024;
inline constexpr std::size_t WRITE_BUFFER_RESERVE =
    WRITE_BUFFER_SIZE + RECORD_HEADER_LEN + HEADER_STRIP_LEN + MAX_REPLAY_PAYLOAD;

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

  // Records whose times were moved to the earliest or the latest a classic
  // record holds, or whose fractions were carried into their seconds.
  std::uint64_t raised_to_earliest() const { return raised_; }
  std::uint64_t lowered_to_latest() const { return lowered_; }
  std::uint64_t carried_into_seconds() const { return carried_; }

 private:
  int fd_;
  Precision precision_;
  std::vector<std::byte> buffer_;
  std::uint64_t raised_ = 0;
  std::uint64_t lowered_ = 0;
  std::uint64_t carried_ = 0;
};

}  // namespace qps::output
