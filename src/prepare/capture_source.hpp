#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "format/timestamp.hpp"
#include "prepare/frame_decoder.hpp"
#include "prepare/prepare_error.hpp"

struct pcap;
struct bpf_program;

namespace qps::prepare {

// One record as libpcap hands it out. `data` views libpcap's buffer and is
// valid until the next CaptureSource::next().
struct CaptureRecord {
  Timestamp time;
  std::span<const std::byte> data;
  std::uint32_t original_length = 0;
};

// A compiled filter expression. Owns its program; move-only.
class PacketFilter {
 public:
  explicit PacketFilter(std::unique_ptr<bpf_program> program);
  PacketFilter(PacketFilter&& other) noexcept;
  PacketFilter& operator=(PacketFilter&&) = delete;
  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;
  ~PacketFilter();

  // Whether the program accepts `frame`, taken as captured whole.
  bool matches(std::span<const std::byte> frame) const;

 private:
  std::unique_ptr<bpf_program> program_;
};

// A capture read through libpcap: classic pcap in any byte order and
// precision, or pcapng. Timestamps keep the classic file's precision;
// pcapng ones are read in nanoseconds. Owns the file; move-only.
class CaptureSource {
 public:
  // How messages name `path`: "standard input" for "-".
  static std::string name_of(const std::string& path);

  // Opens `path`, "-" for standard input. Fails with an Input error naming
  // the file.
  static Result<CaptureSource, PrepareError> open(const std::string& path);

  CaptureSource(CaptureSource&&) noexcept;
  CaptureSource& operator=(CaptureSource&&) = delete;
  CaptureSource(const CaptureSource&) = delete;
  CaptureSource& operator=(const CaptureSource&) = delete;
  ~CaptureSource();

  // The path, or "standard input".
  const std::string& name() const;
  bool is_pcapng() const;
  // Classic pcap with a magic other than the standard four (microseconds or
  // nanoseconds, either byte order): libpcap reads it, the replay does not.
  bool is_pcap_variant() const;
  Precision precision() const;
  // The status of the opened file, to compare with the output.
  const struct stat& status() const;
  // The link type as the file names it, and how this program decodes it: a
  // LinkType error naming it when it does not. Its name, for messages.
  std::uint32_t linktype() const;
  Result<LinkType, PrepareError> link_type() const;
  std::string datalink_name() const;

  // The next record, or nullopt at the end of the file. A file cut off
  // inside its last record ends there (see cut_off()). Fails with an Input
  // error, or Interrupted when a signal arrived.
  Result<std::optional<CaptureRecord>, PrepareError> next();
  bool cut_off() const;

  // Bytes read from the file so far, and its size when known (0 if not).
  std::uint64_t bytes_read() const;
  std::uint64_t size() const;

  // Compiles a filter for this capture's link type. Fails with a Filter
  // error that names the expression.
  Result<PacketFilter, PrepareError> compile(const std::string& expression) const;

 private:
  struct Stream;
  CaptureSource(std::unique_ptr<Stream> stream, pcap* handle, std::string name);

  std::unique_ptr<Stream> stream_;
  pcap* handle_;
  std::string name_;
  bool cut_off_ = false;
};

}  // namespace qps::prepare
