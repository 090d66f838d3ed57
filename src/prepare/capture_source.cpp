/*
 * Reads a capture from a path or standard input and hands out its records one at a time through
 * libpcap. open() peeks at the first bytes to choose the timestamp precision, then gives libpcap a
 * FILE whose reads come back to Stream, which replays those bytes before going on with the
 * descriptor. Stream also notes the end of input, the first error and the byte count, which next()
 * and bytes_read() consult later.
 */
#include "prepare/capture_source.hpp"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "prepare/interruption.hpp"
#include "prepare/prepare_texts.hpp"

namespace qps::prepare {

namespace {

constexpr std::size_t MAGIC_LEN = 4;
constexpr std::size_t INPUT_BUFFER_SIZE = std::size_t{256} * 1024;

// ClassicVariant: another magic libpcap may read (such as the modified
// format's), with microseconds, which the replay refuses.
enum class Format { Classic, ClassicNano, ClassicVariant, Pcapng };

// Only the first four bytes tell the precision of a classic file; libpcap
// would otherwise scale every timestamp to the one it is asked for.
Format format_of(const std::array<std::byte, MAGIC_LEN>& magic) {
  const auto value = load_le<std::uint32_t>(magic.data());
  if (value == PCAPNG_SECTION_HEADER) return Format::Pcapng;
  const std::optional<ClassicVariant> variant = classic_variant(value);
  // An unknown magic lands here even when the input is no capture at all; libpcap then refuses it
  // in open() with its own message.
  if (!variant) return Format::ClassicVariant;
  return variant->precision == Precision::Nanoseconds ? Format::ClassicNano : Format::Classic;
}

// libpcap's number for a link type, as a file names it: they differ for a
// few old types.
std::uint32_t file_linktype(int datalink) {
  // Numbers that agree take the default: Ethernet, DLT_EN10MB, is 1 on both sides. DLT_RAW varies
  // between platforms, while the number in the file does not.
  switch (datalink) {
    case DLT_ATM_RFC1483:
      return 100;
    case DLT_RAW:
      return LINKTYPE_RAW;
    case DLT_SLIP_BSDOS:
      return 102;
    case DLT_PPP_BSDOS:
      return 103;
    case DLT_ATM_CLIP:
      return 106;
    default:
      return static_cast<std::uint32_t>(datalink);
  }
}

// open() asks libpcap for this unit and precision() reports it, so both must use this one test;
// otherwise the fractions from next() would be taken in the wrong unit.
bool in_microseconds(Format format) {
  return format == Format::Classic || format == Format::ClassicVariant;
}

}  // namespace

// The file under libpcap: replays the peeked magic, then reads the
// descriptor, counting bytes and noting the end and the first error.
struct CaptureSource::Stream {
  // Stays empty for standard input, so destroying the stream closes only a descriptor that open()
  // itself opened.
  UniqueFd owned;
  int fd = -1;
  struct stat status {};
  std::array<std::byte, MAGIC_LEN> magic{};
  std::size_t magic_length = 0;
  std::size_t magic_replayed = 0;
  std::uint64_t bytes = 0;
  bool at_end = false;
  int error = 0;
  Format format = Format::Classic;

  ssize_t read(char* into, std::size_t size) {
    if (magic_replayed < magic_length) {
      // A request for 4096 bytes first gets the 4 of the magic, a short read that stdio follows
      // with another call. They were counted in bytes when peeked, so they are not added again.
      const std::size_t count = std::min(size, magic_length - magic_replayed);
      std::memcpy(into, magic.data() + magic_replayed, count);
      magic_replayed += count;
      return static_cast<ssize_t>(count);
    }
    for (;;) {
      const ssize_t got = ::read(fd, into, size);
      if (got > 0) bytes += static_cast<std::uint64_t>(got);
      if (got == 0) at_end = true;
      if (got >= 0) return got;
      // A signal that asks to stop ends the read; any other is not ours.
      if (errno == EINTR && interruption() == 0) continue;
      error = errno;
      return -1;
    }
  }

  // The cookie is the heap address of the Stream, which stays the same when the CaptureSource
  // holding it is moved.
  static ssize_t read_cookie(void* cookie, char* into, std::size_t size) {
    return static_cast<Stream*>(cookie)->read(into, size);
  }
  // Leaves the descriptor alone: owned closes it, and standard input stays open.
  static int close_cookie(void*) { return 0; }
};

PacketFilter::PacketFilter(std::unique_ptr<bpf_program> program) : program_(std::move(program)) {}

PacketFilter::PacketFilter(PacketFilter&& other) noexcept = default;

PacketFilter::~PacketFilter() {
  if (program_) pcap_freecode(program_.get());
}

bool PacketFilter::matches(std::span<const std::byte> frame) const {
  pcap_pkthdr header{};
  // With both lengths set to frame.size(), a test such as "greater 1000" looks at the bytes given
  // here, not at a length on the wire.
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  return pcap_offline_filter(program_.get(), &header,
                             reinterpret_cast<const u_char*>(frame.data())) != 0;
}

CaptureSource::CaptureSource(std::unique_ptr<Stream> stream, pcap* handle, std::string name)
    : stream_(std::move(stream)), handle_(handle), name_(std::move(name)) {}

CaptureSource::CaptureSource(CaptureSource&& other) noexcept
    : stream_(std::move(other.stream_)),
      handle_(std::exchange(other.handle_, nullptr)),
      name_(std::move(other.name_)),
      cut_off_(other.cut_off_) {}

CaptureSource::~CaptureSource() {
  // Closes the FILE, which the stream must outlive.
  if (handle_ != nullptr) pcap_close(handle_);
}

std::string CaptureSource::name_of(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

Result<CaptureSource, PrepareError> CaptureSource::open(const std::string& path) {
  auto stream = std::make_unique<Stream>();
  const bool standard_input = path == "-";
  std::string name = name_of(path);
  const auto failure = [&name](int code) {
    return Unexpected{
        PrepareError(PrepareError::Kind::Input, name, IoError::from_errno(code).display())};
  };
  if (standard_input) {
    stream->fd = STDIN_FILENO;
  } else {
    stream->owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stream->owned.valid()) return failure(errno);
    stream->fd = stream->owned.get();
  }
  // Asks about the open descriptor, not the path, so the status is that of the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(stream->fd, &stream->status) != 0) return failure(errno);

  while (stream->magic_length < MAGIC_LEN) {
    const ssize_t got =
        stream->read(reinterpret_cast<char*>(stream->magic.data()) + stream->magic_length,
                     MAGIC_LEN - stream->magic_length);
    if (got < 0) {
      if (interruption() != 0) return Unexpected{PrepareError::interrupted(interruption())};
      return failure(stream->error);
    }
    if (got == 0) break;
    stream->magic_length += static_cast<std::size_t>(got);
  }
  if (stream->magic_length == 0) {
    return Unexpected{PrepareError(PrepareError::Kind::Input, name, "the file is empty")};
  }
  stream->format = format_of(stream->magic);

  // With no seek function the stream only moves forward, which works for a pipe as well as for a
  // regular file.
  FILE* file = ::fopencookie(
      stream.get(), "r",
      cookie_io_functions_t{Stream::read_cookie, nullptr, nullptr, Stream::close_cookie});
  if (file == nullptr) return failure(errno);
  // Large reads: the default buffer costs a system call every 8 KiB.
  std::setvbuf(file, nullptr, _IOFBF, INPUT_BUFFER_SIZE);
  std::array<char, PCAP_ERRBUF_SIZE> message{};
  const unsigned precision =
      in_microseconds(stream->format) ? PCAP_TSTAMP_PRECISION_MICRO : PCAP_TSTAMP_PRECISION_NANO;
  pcap* handle = pcap_fopen_offline_with_tstamp_precision(file, precision, message.data());
  if (handle == nullptr) {
    // On failure libpcap leaves the FILE to the caller; on success the handle owns it and
    // pcap_close() closes it.
    std::fclose(file);
    // Asked before stream->error, since a read ended by a signal leaves EINTR there and would
    // otherwise be reported as an input error.
    if (interruption() != 0) return Unexpected{PrepareError::interrupted(interruption())};
    if (stream->error != 0) return failure(stream->error);
    return Unexpected{PrepareError(PrepareError::Kind::Input, name, message.data())};
  }
  return CaptureSource(std::move(stream), handle, std::move(name));
}

const std::string& CaptureSource::name() const { return name_; }

bool CaptureSource::is_pcapng() const { return stream_->format == Format::Pcapng; }

bool CaptureSource::is_pcap_variant() const { return stream_->format == Format::ClassicVariant; }

Precision CaptureSource::precision() const {
  return in_microseconds(stream_->format) ? Precision::Microseconds : Precision::Nanoseconds;
}

const struct stat& CaptureSource::status() const { return stream_->status; }

std::uint32_t CaptureSource::linktype() const { return file_linktype(pcap_datalink(handle_)); }

Result<LinkType, PrepareError> CaptureSource::link_type() const {
  if (const std::optional<LinkType> link = decoded_link_type(linktype())) return *link;
  return Unexpected{
      PrepareError(PrepareError::Kind::LinkType, name_, unsupported_link_cause(datalink_name()))};
}

std::string CaptureSource::datalink_name() const {
  const std::optional<LinkTypeName> name = link_type_name(linktype());
  if (!name) return "DLT " + std::to_string(linktype());
  return std::string(name->name) + " (" + std::string(name->description) + ")";
}

Result<std::optional<CaptureRecord>, PrepareError> CaptureSource::next() {
  // After a cut, later calls keep answering with the end and do not go back to libpcap.
  if (cut_off_) return std::optional<CaptureRecord>();
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int status = pcap_next_ex(handle_, &header, &data);
  if (status == 1) {
    // tv_usec is in the unit of precision(): a fraction of 0.000005 s is 5 in microseconds and
    // 5000 in nanoseconds. The span covers caplen bytes; len can be larger when the frame was cut
    // on capture.
    return std::optional<CaptureRecord>(CaptureRecord{
        Timestamp{static_cast<std::int64_t>(header->ts.tv_sec),
                  static_cast<std::uint32_t>(header->ts.tv_usec)},
        std::span(reinterpret_cast<const std::byte*>(data), header->caplen), header->len});
  }
  // For a file, this code means that no records are left, not that something failed.
  if (status == PCAP_ERROR_BREAK) return std::optional<CaptureRecord>();
  if (interruption() != 0) return Unexpected{PrepareError::interrupted(interruption())};
  if (stream_->error != 0) {
    return Unexpected{PrepareError(PrepareError::Kind::Input, name_,
                                   IoError::from_errno(stream_->error).display())};
  }
  const std::string message = pcap_geterr(handle_);
  // A capture whose writer was killed ends inside its last record.
  if (stream_->at_end && message.find("truncated") != std::string::npos) {
    cut_off_ = true;
    return std::optional<CaptureRecord>();
  }
  return Unexpected{PrepareError(PrepareError::Kind::Input, name_, message)};
}

bool CaptureSource::cut_off() const { return cut_off_; }

// Counts what was taken from the descriptor, so it runs ahead of the records returned by whatever
// stdio still has buffered.
std::uint64_t CaptureSource::bytes_read() const { return stream_->bytes; }

std::uint64_t CaptureSource::size() const {
  // A regular file reports its size as of open(), which bytes_read() can pass if the file grows.
  if (!S_ISREG(stream_->status.st_mode)) return 0;
  return static_cast<std::uint64_t>(stream_->status.st_size);
}

Result<PacketFilter, PrepareError> CaptureSource::compile(const std::string& expression) const {
  auto program = std::make_unique<bpf_program>();
  // The handle supplies the link type. The 1 turns on the optimizer; with the netmask unknown, an
  // expression such as "ip broadcast" fails to compile.
  if (pcap_compile(handle_, program.get(), expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return Unexpected{PrepareError(PrepareError::Kind::Filter, "filter \"" + expression + "\"",
                                   pcap_geterr(handle_))};
  }
  return PacketFilter(std::move(program));
}

}  // namespace qps::prepare
