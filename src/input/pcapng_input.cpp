#include "input/pcapng_input.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"

namespace qps::input {

namespace {

// Type and length in front of every block, the length again behind it.
constexpr std::size_t BLOCK_HEAD_LEN = 8;
constexpr std::size_t BLOCK_TAIL_LEN = 4;
// Up to the byte-order magic, which says how to read the section's length.
constexpr std::size_t SECTION_HEAD_LEN = 12;
// The shortest block of each type, and where packet data starts.
constexpr std::size_t MIN_BLOCK_LEN = 12;
constexpr std::size_t MIN_SECTION_LEN = 28;
constexpr std::size_t MIN_INTERFACE_LEN = 20;
constexpr std::size_t MIN_SIMPLE_PACKET_LEN = 16;
constexpr std::size_t MIN_PACKET_LEN = 32;
constexpr std::size_t SIMPLE_PACKET_DATA = 12;
constexpr std::size_t PACKET_DATA = 28;

constexpr std::uint16_t VERSION_MAJOR_READ = 1;
// Minor version 2 was written by some tools without any change of format.
constexpr std::uint16_t VERSION_MINOR_READ = 0;
constexpr std::uint16_t VERSION_MINOR_ALSO_READ = 2;

constexpr std::uint8_t RESOLUTION_BINARY = 0x80;
// Where each block's options start, after its fixed fields.
constexpr std::size_t SECTION_OPTIONS = 24;
constexpr std::size_t INTERFACE_OPTIONS = 16;

// Calls `take(code, value)` for each option of `block` from `at` on, up to
// the end of the block or of the options. Returns why they are damaged:
// `take`'s cause, or an option that runs past the block; else nullptr.
template <typename Take>
const char* walk_options(std::span<const std::byte> block, std::size_t at, std::endian order,
                         Take take) {
  const std::size_t end = block.size() - BLOCK_TAIL_LEN;
  while (at + 4 <= end) {
    const auto code = load<std::uint16_t>(&block[at], order);
    const std::size_t length = load<std::uint16_t>(&block[at + 2], order);
    if (code == PCAPNG_OPTION_END) break;
    const std::size_t value = at + 4;
    if (value + length > end) return "its options run past its end";
    if (const char* cause = take(code, block.subspan(value, length))) return cause;
    at = value + (length + 3) / 4 * 4;
  }
  return nullptr;
}

std::size_t least_length(std::uint32_t type) {
  switch (type) {
    case PCAPNG_SECTION_HEADER:
      return MIN_SECTION_LEN;
    case PCAPNG_INTERFACE:
      return MIN_INTERFACE_LEN;
    case PCAPNG_SIMPLE_PACKET:
      return MIN_SIMPLE_PACKET_LEN;
    case PCAPNG_OBSOLETE_PACKET:
    case PCAPNG_ENHANCED_PACKET:
      return MIN_PACKET_LEN;
    default:
      return MIN_BLOCK_LEN;
  }
}

// The blocks that are read whole; any other is skipped.
bool is_read(std::uint32_t type) {
  return type == PCAPNG_SECTION_HEADER || type == PCAPNG_INTERFACE ||
         type == PCAPNG_SIMPLE_PACKET || type == PCAPNG_OBSOLETE_PACKET ||
         type == PCAPNG_ENHANCED_PACKET;
}

const char* block_name(std::uint32_t type) {
  switch (type) {
    case PCAPNG_SECTION_HEADER:
      return "section header block";
    case PCAPNG_INTERFACE:
      return "interface description block";
    case PCAPNG_SIMPLE_PACKET:
    case PCAPNG_OBSOLETE_PACKET:
    case PCAPNG_ENHANCED_PACKET:
      return "packet block";
    default:
      return "block";
  }
}

constexpr std::array<std::uint64_t, 20> powers_of_ten() {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}
constexpr std::array<std::uint64_t, 20> POWER_OF_TEN = powers_of_ten();
constexpr std::uint64_t NS_PER_SECOND = 1'000'000'000;
constexpr unsigned NS_DIGITS = 9;

// (fraction * NS_PER_SECOND) >> exponent, exactly, for a fraction below
// 2^exponent (exponent up to 127).  The product is built in two 64-bit halves:
// 32-bit targets (armhf) have no 128-bit integer.
std::uint64_t binary_fraction_ns(std::uint64_t fraction, unsigned exponent) {
  const std::uint64_t low_part = (fraction & 0xFFFF'FFFFu) * NS_PER_SECOND;
  const std::uint64_t high_part = (fraction >> 32) * NS_PER_SECOND;
  const std::uint64_t low = low_part + (high_part << 32);
  const std::uint64_t high = (high_part >> 32) + (low < low_part ? 1 : 0);
  if (exponent == 0) return low;
  if (exponent < 64) return (low >> exponent) | (high << (64 - exponent));
  if (exponent < 128) return high >> (exponent - 64);
  return 0;
}

// The order of the block that `head` starts: a section header's own, told
// by its magic, else the section's `order`.
std::endian block_order(std::span<const std::byte> head, std::endian order) {
  if (load_le<std::uint32_t>(head.data()) != PCAPNG_SECTION_HEADER) return order;
  return load_le<std::uint32_t>(head.data() + BLOCK_HEAD_LEN) == PCAPNG_BYTE_ORDER_MAGIC
             ? std::endian::little
             : std::endian::big;
}

// The types of the blocks that a pcapng file holds besides those read:
// name resolution, interface statistics, journal export, decryption
// secrets, and custom blocks, to be copied or not.
constexpr std::uint32_t OTHER_BLOCK_TYPES[] = {4, 5, 9, 0xA, 0x0BAD, 0x40000BAD};

// The length of the block that `head` (MIN_BLOCK_LEN bytes from a place a
// block could start) begins, when it is of a type a pcapng file holds, with
// a length a block of that type can have, and no longer than a view; else
// nullopt. `order`: the section's.
std::optional<std::size_t> block_length(std::span<const std::byte> head, std::endian order) {
  const auto type = load<std::uint32_t>(head.data(), order);
  if (type == PCAPNG_SECTION_HEADER) {
    const auto magic = load_le<std::uint32_t>(head.data() + BLOCK_HEAD_LEN);
    if (magic != PCAPNG_BYTE_ORDER_MAGIC && magic != byte_swap(PCAPNG_BYTE_ORDER_MAGIC)) {
      return std::nullopt;
    }
  } else if (!is_read(type) && std::find(std::begin(OTHER_BLOCK_TYPES), std::end(OTHER_BLOCK_TYPES),
                                         type) == std::end(OTHER_BLOCK_TYPES)) {
    return std::nullopt;
  }
  const auto length = load<std::uint32_t>(head.data() + 4, block_order(head, order));
  if (length % 4 != 0 || length < least_length(type) || length > MAX_PEEK) return std::nullopt;
  return length;
}

ReadError damaged(const char* what, std::uint64_t at, const std::string& cause) {
  return ReadError(ReadError::Kind::Input,
                   std::string(what) + " at byte " + std::to_string(at) + " is damaged: " + cause);
}

}  // namespace

Timestamp pcapng_time(std::uint64_t units, TimeResolution resolution, std::int64_t offset_seconds) {
  const unsigned exponent = resolution.exponent;
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  if (resolution.binary) {
    const std::uint64_t rest =
        exponent >= 64 ? units : units & ((std::uint64_t{1} << exponent) - 1);
    seconds = exponent >= 64 ? 0 : units >> exponent;
    nanoseconds = binary_fraction_ns(rest, exponent);
  } else if (exponent < POWER_OF_TEN.size()) {
    const std::uint64_t per_second = POWER_OF_TEN[exponent];
    seconds = units / per_second;
    const std::uint64_t rest = units % per_second;
    nanoseconds = exponent <= NS_DIGITS ? rest * POWER_OF_TEN[NS_DIGITS - exponent]
                                        : rest / POWER_OF_TEN[exponent - NS_DIGITS];
  } else {
    // More units in a second than 64 bits count: all of them fall within one.
    nanoseconds = units;
    for (unsigned digit = NS_DIGITS; digit < exponent && nanoseconds != 0; ++digit) {
      nanoseconds /= 10;
    }
  }
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  std::int64_t whole =
      seconds > static_cast<std::uint64_t>(MOST) ? MOST : static_cast<std::int64_t>(seconds);
  whole = offset_seconds > 0 && whole > MOST - offset_seconds ? MOST : whole + offset_seconds;
  return Timestamp{whole, static_cast<std::uint32_t>(nanoseconds)};
}

Result<PcapngInput, ReadError> PcapngInput::open(InputStream& stream) {
  PcapngInput input;
  CaptureRecord unused;
  bool section_read = false;
  for (;;) {
    auto block = input.read_block(stream, unused);
    if (!block) return Unexpected{std::move(block).error()};
    switch (*block) {
      case Block::Interface:
        if (const auto& link = input.interfaces_.front().link) input.first_link_ = *link;
        return input;
      case Block::End:
        // Only a section header: an empty capture, as a classic file of
        // only a file header is.
        input.ended_ = true;
        return input;
      case Block::CutOff:
        if (!section_read) {
          return Unexpected{ReadError(ReadError::Kind::Input,
                                      "ends after " + std::to_string(stream.bytes_read()) +
                                          " bytes, inside its section header block")};
        }
        input.ended_ = true;
        return input;
      case Block::Section:
        section_read = true;
        break;
      case Block::Packet:
      case Block::Other:
        break;
    }
  }
}

Result<std::optional<CaptureRecord>, ReadError> PcapngInput::next(InputStream& stream) {
  if (!kept_.empty()) return take_kept();
  auto next = next_packet(stream);
  if (!next || !*next || (*next)->timed || last_time_) return next;
  // A packet without a time before any with one: the next time found
  // stands for it. The packets on the way are kept, up to a limit.
  std::size_t kept_bytes = 0;
  const auto keep = [this, &kept_bytes](const CaptureRecord& record) {
    Kept& kept = kept_.emplace_back(Kept{record, {record.data.begin(), record.data.end()}});
    kept_bytes += kept.data.size();
  };
  keep(**next);
  while (kept_bytes < LOOKAHEAD_LIMIT) {
    auto later = next_packet(stream);
    if (!later) return Unexpected{std::move(later).error()};
    if (!*later) break;
    keep(**later);
    if ((*later)->timed) break;
  }
  if (last_time_) {
    for (Kept& kept : kept_) {
      if (!kept.record.timed) kept.record.time = *last_time_;
    }
  }
  return take_kept();
}

std::optional<CaptureRecord> PcapngInput::take_kept() {
  handed_ = std::move(kept_.front());
  kept_.pop_front();
  handed_.record.data = handed_.data;
  return handed_.record;
}

Result<std::optional<CaptureRecord>, ReadError> PcapngInput::next_packet(InputStream& stream) {
  CaptureRecord record;
  while (!ended_) {
    auto block = read_block(stream, record);
    if (!block) return Unexpected{std::move(block).error()};
    switch (*block) {
      case Block::Packet:
        if (record.timed) {
          last_time_ = record.time;
        } else if (last_time_) {
          record.time = *last_time_;
        }
        return std::optional<CaptureRecord>(record);
      case Block::CutOff:  // a capture whose writer was killed ends inside its last block
      case Block::End:
        ended_ = true;
        break;
      case Block::Section:
      case Block::Interface:
      case Block::Other:
        break;
    }
  }
  return std::optional<CaptureRecord>();
}

Result<PcapngInput::Block, ReadError> PcapngInput::zeros_to_end(InputStream& stream,
                                                                std::uint64_t at) {
  ZeroTail tail;
  for (;;) {
    // Whatever the buffer holds: no view of more is needed.
    auto bytes = stream.peek(1);
    if (!bytes) return Unexpected{std::move(bytes).error()};
    if (bytes->empty()) break;
    const auto zeros = static_cast<std::size_t>(
        std::find_if(bytes->begin(), bytes->end(), [](std::byte b) { return b != std::byte{0}; }) -
        bytes->begin());
    tail.zeros += zeros;
    stream.consume(zeros);
    if (zeros < bytes->size()) break;
  }
  // What follows the zeros is looked through for a block at every place
  // one could start: blocks are whole multiples of 4 bytes from the file's
  // start. None up to the end: the last writes were lost, and what came
  // before is kept. One: the file goes on after a hole, which is damage.
  for (;;) {
    auto head = stream.peek(MIN_BLOCK_LEN);
    if (!head) return Unexpected{std::move(head).error()};
    if (head->empty()) break;
    const std::uint64_t here = stream.position();
    if (here % 4 == 0 && head->size() >= MIN_BLOCK_LEN) {
      if (const std::optional<std::size_t> length = block_length(*head, order_)) {
        auto whole = stream.peek(*length);
        if (!whole) return Unexpected{std::move(whole).error()};
        if (whole->size() >= *length &&
            load<std::uint32_t>(whole->data() + *length - BLOCK_TAIL_LEN,
                                block_order(*whole, order_)) == *length) {
          return Unexpected{damaged("block", at,
                                    std::to_string(tail.zeros) +
                                        " zero bytes stand where it should start, and blocks "
                                        "follow them (the first at byte " +
                                        std::to_string(here) + ")")};
        }
      }
    }
    // On to the next place a block could start, or to the end.
    const std::size_t step = 4 - static_cast<std::size_t>(here % 4);
    auto left = stream.peek(step);
    if (!left) return Unexpected{std::move(left).error()};
    const std::size_t moved = std::min(step, left->size());
    stream.consume(moved);
    tail.others += moved;
  }
  zero_tail_ = tail;
  return cut_inside(0, false);
}

Result<PcapngInput::Block, ReadError> PcapngInput::read_block(InputStream& stream,
                                                              CaptureRecord& record) {
  const std::uint64_t at = stream.position();
  auto head = stream.peek(SECTION_HEAD_LEN);
  if (!head) return Unexpected{std::move(head).error()};
  if (head->empty()) return Block::End;
  if (head->size() < BLOCK_HEAD_LEN) {
    if (std::all_of(head->begin(), head->end(), [](std::byte b) { return b == std::byte{0}; })) {
      zero_tail_.zeros = head->size();
    }
    // Its type, when it is there, says what was cut off.
    if (head->size() < 4) return cut_inside(0, false);
    const auto type = load<std::uint32_t>(head->data(), order_);
    return cut_inside(type, !skipping_ || type == PCAPNG_SECTION_HEADER);
  }
  // The section header's type reads the same in either byte order; its
  // magic says which order it and the blocks after it are in.
  const auto type = load<std::uint32_t>(head->data(), order_);
  if (type == PCAPNG_SECTION_HEADER) {
    if (head->size() < SECTION_HEAD_LEN) return cut_inside(type, true);
    const auto magic = load_le<std::uint32_t>(head->data() + BLOCK_HEAD_LEN);
    if (magic == PCAPNG_BYTE_ORDER_MAGIC) {
      order_ = std::endian::little;
    } else if (magic == byte_swap(PCAPNG_BYTE_ORDER_MAGIC)) {
      order_ = std::endian::big;
    } else {
      return Unexpected{damaged(block_name(type), at, "its byte-order magic is missing")};
    }
  }
  const auto length = load<std::uint32_t>(head->data() + 4, order_);
  // A section of a version not read is skipped block by block, whatever
  // the blocks' types: only their type and length are sure to be as here.
  const bool read_whole = is_read(type) && (!skipping_ || type == PCAPNG_SECTION_HEADER);
  const std::size_t least = read_whole ? least_length(type) : MIN_BLOCK_LEN;
  if (length % 4 != 0 || length < least) {
    // A writer that died after its file had grown leaves zeros where its
    // last blocks should be: a cut, not damage.
    if (type == 0 && length == 0) return zeros_to_end(stream, at);
    return Unexpected{damaged(
        block_name(type), at,
        "its length, " + std::to_string(length) + ", cannot be that of a whole block of its kind")};
  }
  if (!read_whole) {
    auto skipped = stream.skip(length - BLOCK_TAIL_LEN);
    if (!skipped) return Unexpected{std::move(skipped).error()};
    if (*skipped < length - BLOCK_TAIL_LEN) return cut_inside(type, false);
  } else if (length > MAX_PEEK) {
    return Unexpected{ReadError(ReadError::Kind::Input,
                                std::string(block_name(type)) + " at byte " + std::to_string(at) +
                                    " is too large to read: " + std::to_string(length) +
                                    " bytes, more than " + std::to_string(MAX_PEEK))};
  }
  const std::size_t tail_at = read_whole ? length - BLOCK_TAIL_LEN : 0;
  auto bytes = stream.peek(tail_at + BLOCK_TAIL_LEN);
  if (!bytes) return Unexpected{std::move(bytes).error()};
  if (bytes->size() < tail_at + BLOCK_TAIL_LEN) return cut_inside(type, read_whole);
  const auto tail = load<std::uint32_t>(bytes->data() + tail_at, order_);
  if (tail != length) {
    return Unexpected{damaged(block_name(type), at,
                              "its length at its end, " + std::to_string(tail) +
                                  ", differs from the one at its start, " +
                                  std::to_string(length))};
  }
  const std::span<const std::byte> block = bytes->first(tail_at + BLOCK_TAIL_LEN);
  Result<Block, ReadError> read = Block::Other;
  if (read_whole) {
    switch (type) {
      case PCAPNG_SECTION_HEADER:
        read = read_section(block, at);
        break;
      case PCAPNG_INTERFACE:
        read = read_interface(block, at);
        break;
      default:
        read = read_packet(type, block, at, record);
        break;
    }
  }
  // The record's data stays valid: consuming only moves the position.
  stream.consume(block.size());
  return read;
}

PcapngInput::Block PcapngInput::cut_inside(std::uint32_t type, bool read_whole) {
  cut_inside_ = CutInside::OtherBlock;
  if (read_whole) {
    if (type == PCAPNG_SECTION_HEADER) cut_inside_ = CutInside::SectionHeader;
    if (type == PCAPNG_INTERFACE) cut_inside_ = CutInside::InterfaceDescription;
    if (type == PCAPNG_SIMPLE_PACKET || type == PCAPNG_OBSOLETE_PACKET ||
        type == PCAPNG_ENHANCED_PACKET) {
      cut_inside_ = CutInside::Record;
    }
  }
  return Block::CutOff;
}

Result<PcapngInput::Block, ReadError> PcapngInput::read_section(std::span<const std::byte> block,
                                                                std::uint64_t at) {
  // Interfaces are numbered anew in every section.
  interfaces_.clear();
  const auto major = load<std::uint16_t>(&block[12], order_);
  const auto minor = load<std::uint16_t>(&block[14], order_);
  skipping_ = major != VERSION_MAJOR_READ ||
              (minor != VERSION_MINOR_READ && minor != VERSION_MINOR_ALSO_READ);
  if (skipping_) {
    // A reader skips a section it cannot read, up to the next one.
    if (skipped_sections_++ == 0) {
      skipped_version_ = std::to_string(major) + "." + std::to_string(minor);
    }
    return Block::Section;
  }
  const char* cause =
      walk_options(block, SECTION_OPTIONS, order_,
                   [](std::uint16_t, std::span<const std::byte>) { return nullptr; });
  if (cause != nullptr) return Unexpected{damaged(block_name(PCAPNG_SECTION_HEADER), at, cause)};
  return Block::Section;
}

Result<PcapngInput::Block, ReadError> PcapngInput::read_interface(std::span<const std::byte> block,
                                                                  std::uint64_t at) {
  Interface interface;
  interface.linktype = load<std::uint16_t>(&block[8], order_);
  interface.link = decoded_link_type(interface.linktype);
  interface.at = at;
  const auto snap_length = load<std::uint32_t>(&block[12], order_);
  interface.cut_at = cut_length(snap_length);
  bool resolution_seen = false;
  bool offset_seen = false;
  const char* cause =
      walk_options(block, INTERFACE_OPTIONS, order_,
                   [&](std::uint16_t code, std::span<const std::byte> value) -> const char* {
                     if (code == PCAPNG_OPTION_TIME_RESOLUTION) {
                       if (resolution_seen) return "it gives its time resolution twice";
                       if (value.size() != 1) return "its time resolution is not one single byte";
                       const auto resolution = std::to_integer<std::uint8_t>(value[0]);
                       interface.resolution.binary = (resolution & RESOLUTION_BINARY) != 0;
                       interface.resolution.exponent =
                           resolution & static_cast<std::uint8_t>(~RESOLUTION_BINARY);
                       resolution_seen = true;
                     } else if (code == PCAPNG_OPTION_TIME_OFFSET) {
                       if (offset_seen) return "it gives its time offset twice";
                       if (value.size() != 8)
                         return "its time offset is not one single 8-byte number";
                       interface.offset_seconds =
                           static_cast<std::int64_t>(load<std::uint64_t>(value.data(), order_));
                       offset_seen = true;
                     }
                     return nullptr;
                   });
  if (cause != nullptr) return Unexpected{damaged(block_name(PCAPNG_INTERFACE), at, cause)};
  interfaces_.push_back(interface);
  return Block::Interface;
}

Result<PcapngInput::Block, ReadError> PcapngInput::read_packet(std::uint32_t type,
                                                               std::span<const std::byte> block,
                                                               std::uint64_t at,
                                                               CaptureRecord& record) {
  const char* what = block_name(type);
  // A simple packet block belongs to the section's first interface.
  std::uint32_t interface_id = 0;
  if (type == PCAPNG_ENHANCED_PACKET) interface_id = load<std::uint32_t>(&block[8], order_);
  if (type == PCAPNG_OBSOLETE_PACKET) interface_id = load<std::uint16_t>(&block[8], order_);
  if (interface_id >= interfaces_.size()) {
    return Unexpected{ReadError(ReadError::Kind::Input,
                                std::string(what) + " at byte " + std::to_string(at) +
                                    " belongs to interface " + std::to_string(interface_id) +
                                    ", which its section does not describe")};
  }
  const Interface& interface = interfaces_[interface_id];
  // An interface nobody uses may be of any link type; one whose packets
  // are to be decoded must be of one the companion decodes.
  if (!interface.link) {
    return Unexpected{unsupported_link_type(
        interface.linktype, "interface " + std::to_string(interface_id) + " (at byte " +
                                std::to_string(interface.at) + ")")};
  }
  const std::size_t data_at = type == PCAPNG_SIMPLE_PACKET ? SIMPLE_PACKET_DATA : PACKET_DATA;
  const std::size_t room = block.size() - data_at - BLOCK_TAIL_LEN;
  record.link = *interface.link;
  if (type == PCAPNG_SIMPLE_PACKET) {
    // No time, no captured length, no options: the data is the packet up
    // to the snap length, and the block must hold it.
    record.timed = false;
    record.time = Timestamp{};
    record.timed = false;
    record.original_length = load<std::uint32_t>(&block[8], order_);
    const std::size_t captured = std::min<std::size_t>(record.original_length, interface.cut_at);
    if (captured > room) {
      return Unexpected{damaged(what, at,
                                "it claims " + std::to_string(captured) +
                                    " captured bytes (its packet's length, up to its "
                                    "interface's snap length), more than it holds (" +
                                    std::to_string(room) + ")")};
    }
    record.data = block.subspan(data_at, captured);
    return Block::Packet;
  }
  const std::uint64_t units = std::uint64_t{load<std::uint32_t>(&block[12], order_)} << 32 |
                              load<std::uint32_t>(&block[16], order_);
  record.timed = true;
  record.time = pcapng_time(units, interface.resolution, interface.offset_seconds);
  record.timed = true;
  const auto captured = load<std::uint32_t>(&block[20], order_);
  record.original_length = load<std::uint32_t>(&block[24], order_);
  if (captured > room || captured > MAX_SNAPLEN) {
    return Unexpected{damaged(what, at,
                              "it claims " + std::to_string(captured) +
                                  " captured bytes, more than it holds (" +
                                  std::to_string(std::min<std::size_t>(room, MAX_SNAPLEN)) + ")")};
  }
  // Its options follow the padded data; none is needed here, but one that
  // runs past the block is damage, as in any other block.
  const char* cause =
      walk_options(block, data_at + (std::size_t{captured} + 3) / 4 * 4, order_,
                   [](std::uint16_t, std::span<const std::byte>) { return nullptr; });
  if (cause != nullptr) return Unexpected{damaged(what, at, cause)};
  // Beyond the snap length its interface gives, capture tools read nothing.
  std::uint32_t kept = captured;
  if (captured > interface.cut_at) {
    kept = interface.cut_at;
    ++over_snap_length_.records;
  }
  record.data = block.subspan(data_at, kept);
  return Block::Packet;
}

}  // namespace qps::input
