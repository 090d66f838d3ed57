#include "input/classic_input.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/record_header.hpp"

namespace qps::input {

namespace {

// The modified format, from patched capture tools of long ago: 8 more bytes
// in every record header (interface, protocol, packet type).
constexpr std::uint32_t MAGIC_MODIFIED = 0xA1B2CD34;
constexpr std::size_t MODIFIED_RECORD_HEADER_LEN = RECORD_HEADER_LEN + 8;
// Those tools faked an Ethernet header in front of what the snap length let through.
constexpr std::uint32_t MODIFIED_ETHERNET_ALLOWANCE = ETHERNET_HEADER_LEN;

// The versions capture tools have written: 2.0 to 2.4, and 543.0 of one
// system's tools. Versions before 2.3 stored a record's two lengths the
// other way round, 2.3 either way, and so did 543.0.
constexpr std::uint16_t OLDEST_MINOR = 0;
constexpr std::uint16_t MINOR_EITHER_ORDER = 3;
constexpr std::uint16_t ODD_MAJOR = 543;

struct Magic {
  std::endian order;
  Precision precision;
  bool modified;
};

std::optional<Magic> magic_of(std::uint32_t magic) {
  if (const std::optional<ClassicVariant> standard = classic_variant(magic)) {
    return Magic{standard->order, standard->precision, false};
  }
  if (magic == MAGIC_MODIFIED) return Magic{std::endian::little, Precision::Microseconds, true};
  if (magic == byte_swap(MAGIC_MODIFIED)) {
    return Magic{std::endian::big, Precision::Microseconds, true};
  }
  return std::nullopt;
}

std::string hex32(std::uint32_t value) {
  std::array<char, 11> text{};
  std::snprintf(text.data(), text.size(), "0x%08X", value);
  return text.data();
}

// What a file compressed by a common tool starts with: such a capture is
// told to be decompressed first.
struct Compression {
  const char* tool;
  std::string_view magic;
};
constexpr Compression COMPRESSIONS[] = {
    {"gzip", std::string_view("\x1F\x8B", 2)},
    {"bzip2", "BZh"},
    {"xz", std::string_view("\xFD"
                            "7zXZ\0",
                            6)},
    {"zstd", std::string_view("\x28\xB5\x2F\xFD", 4)},
    {"lz4", std::string_view("\x04\x22\x4D\x18", 4)},
};

const char* compression_of(std::span<const std::byte> start) {
  const std::string_view bytes(reinterpret_cast<const char*>(start.data()), start.size());
  for (const Compression& compression : COMPRESSIONS) {
    if (bytes.substr(0, compression.magic.size()) == compression.magic) return compression.tool;
  }
  return nullptr;
}

ReadError input_error(std::string cause) {
  return ReadError(ReadError::Kind::Input, std::move(cause));
}

}  // namespace

ClassicInput::ClassicInput(std::endian order, Precision precision, bool modified, LinkType link,
                           std::uint32_t snap_length, Lengths lengths)
    : order_(order),
      precision_(precision),
      modified_(modified),
      link_(link),
      cut_at_(cut_length(snap_length)),
      lengths_(lengths),
      record_header_len_(modified ? MODIFIED_RECORD_HEADER_LEN : RECORD_HEADER_LEN) {
  over_snap_length_.snap_length = snap_length;
}

Result<ClassicInput, ReadError> ClassicInput::open(InputStream& stream) {
  auto peeked = stream.peek(FILE_HEADER_LEN);
  if (!peeked) return Unexpected{std::move(peeked).error()};
  const std::span<const std::byte> header = *peeked;
  // The magic first: a short file that is no capture is told so.
  const std::optional<Magic> magic = magic_of(load_le<std::uint32_t>(header.data()));
  if (!magic) {
    if (const char* tool = compression_of(header)) {
      return Unexpected{input_error(std::string("looks compressed (") + tool +
                                    "), not a capture file: decompress it first")};
    }
    return Unexpected{input_error("is not a capture file: neither pcap nor pcapng")};
  }
  if (header.size() < FILE_HEADER_LEN) {
    return Unexpected{input_error("ends after " + std::to_string(header.size()) +
                                  " bytes, inside its " + std::to_string(FILE_HEADER_LEN) +
                                  "-byte pcap file header")};
  }
  const FileHeader fields = decode_file_header(header.data(), magic->order);
  const std::uint16_t major = fields.version_major;
  const std::uint16_t minor = fields.version_minor;
  Lengths lengths = Lengths::InOrder;
  if (major == VERSION_MAJOR && minor <= VERSION_MINOR) {
    if (minor < MINOR_EITHER_ORDER) lengths = Lengths::Swapped;
    if (minor == MINOR_EITHER_ORDER) lengths = Lengths::SwappedWhenCaptureIsLonger;
  } else if (major == ODD_MAJOR && minor == 0) {
    lengths = Lengths::Swapped;
  } else {
    return Unexpected{
        input_error("pcap format version " + std::to_string(major) + "." + std::to_string(minor) +
                    " is not supported; supported are versions " + std::to_string(VERSION_MAJOR) +
                    "." + std::to_string(OLDEST_MINOR) + " to " + std::to_string(VERSION_MAJOR) +
                    "." + std::to_string(VERSION_MINOR))};
  }
  std::uint32_t snap_length = fields.snaplen;
  const LinkTypeField field = split_linktype_field(fields.linktype);
  if (field.reserved != 0) {
    return Unexpected{
        input_error("the file header is damaged: its link-type field has "
                    "reserved bits set (" +
                    hex32(field.reserved) + ")")};
  }
  // A frame check sequence at the end of every frame needs nothing here:
  // the decoder leaves bytes after a datagram out of its payload.
  const std::optional<LinkType> link = decoded_link_type(field.linktype);
  if (!link) return Unexpected{unsupported_link_type(field.linktype)};
  if (magic->modified && *link == LinkType::Ethernet && snap_length != 0 &&
      snap_length <= MAX_SNAPLEN - MODIFIED_ETHERNET_ALLOWANCE) {
    snap_length += MODIFIED_ETHERNET_ALLOWANCE;
  }
  stream.consume(FILE_HEADER_LEN);
  return ClassicInput(magic->order, magic->precision, magic->modified, *link, snap_length, lengths);
}

Result<std::optional<CaptureRecord>, ReadError> ClassicInput::next(InputStream& stream) {
  auto peeked = stream.peek(record_header_len_);
  if (!peeked) return Unexpected{std::move(peeked).error()};
  if (peeked->size() < record_header_len_) {
    // A capture whose writer was killed ends inside its last record.
    cut_off_ = !peeked->empty();
    return std::optional<CaptureRecord>();
  }
  // The modified format's 8 more bytes follow the standard fields.
  const RecordHeader header = decode_record_header(peeked->data(), order_);
  std::uint32_t caplen = header.caplen;
  std::uint32_t original = header.origlen;
  if (lengths_ == Lengths::Swapped ||
      (lengths_ == Lengths::SwappedWhenCaptureIsLonger && caplen > original)) {
    std::swap(caplen, original);
  }
  if (caplen > MAX_SNAPLEN) {
    return Unexpected{input_error(
        "record " + std::to_string(records_ + 1) + ", at byte " +
        std::to_string(stream.position()) + ", is damaged: it claims " + std::to_string(caplen) +
        " captured bytes, more than any capture holds (" + std::to_string(MAX_SNAPLEN) + ")")};
  }
  CaptureRecord record;
  record.link = link_;
  record.time = Timestamp{header.ts_sec, header.ts_subsec};
  record.original_length = original;
  const std::size_t length = record_header_len_ + caplen;
  auto whole = stream.peek(length);
  if (!whole) return Unexpected{std::move(whole).error()};
  if (whole->size() < length) {
    cut_off_ = true;
    return std::optional<CaptureRecord>();
  }
  // Beyond the snap length the file gives, capture tools read nothing.
  std::uint32_t kept = caplen;
  if (caplen > cut_at_) {
    kept = cut_at_;
    ++over_snap_length_.records;
  }
  record.data = whole->subspan(record_header_len_, kept);
  stream.consume(length);
  ++records_;
  return std::optional<CaptureRecord>(record);
}

}  // namespace qps::input
