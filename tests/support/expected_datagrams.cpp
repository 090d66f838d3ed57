/*
 * Turns UDP datagrams into one-line descriptions that tests can compare as plain strings. Lines
 * read from an expectation file and lines computed from capture records end up in the same form,
 * with fields separated by single spaces. Addresses from the file are converted first, while a
 * record already holds them as four bytes each. No state is kept between calls.
 */
#include "support/expected_datagrams.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "support/replayed_capture.hpp"

namespace qps::testing {

namespace {

std::string output_address(const std::string& text) {
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return text;
  static constexpr std::array<unsigned char, 12> MAPPED = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xFF, 0xFF};
  if (!std::equal(MAPPED.begin(), MAPPED.end(), address.begin())) return "0.0.0.0";
  return std::to_string(address[12]) + "." + std::to_string(address[13]) + "." +
         std::to_string(address[14]) + "." + std::to_string(address[15]);
}

unsigned byte_at(std::span<const std::byte> bytes, std::size_t at) {
  return std::to_integer<unsigned>(bytes[at]);
}

}  // namespace

std::string fnv1a64_hex(std::span<const std::byte> bytes) {
  std::uint64_t hash = 14695981039346656037u;
  // The XOR has to come before the multiplication, which wraps modulo 2^64. Empty input leaves the
  // starting value, cbf29ce484222325.
  for (std::byte b : bytes) {
    hash ^= std::to_integer<std::uint64_t>(b);
    hash *= 1099511628211u;
  }
  std::array<char, 17> text{};
  std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(hash));
  return text.data();
}

std::string datagram_line(const std::string& source, const std::string& destination,
                          std::uint16_t source_port, std::uint16_t destination_port,
                          const std::string& payload) {
  return source + " " + destination + " " + std::to_string(source_port) + " " +
         std::to_string(destination_port) + " " + std::to_string(payload.size()) + " " +
         fnv1a64_hex(std::as_bytes(std::span(payload)));
}

std::vector<std::string> expected_output_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string source, destination, source_port, destination_port, length, hash;
  // Line breaks count as ordinary whitespace here. Reading stops at the first incomplete group of
  // six fields, so a file that cannot be opened gives an empty list.
  while (in >> source >> destination >> source_port >> destination_port >> length >> hash) {
    std::string line = output_address(source);
    for (const std::string* field :
         {&destination, &source_port, &destination_port, &length, &hash}) {
      line += ' ';
      // This compares pointers, not text, so a port or length is never taken for the address.
      line += field == &destination ? output_address(destination) : *field;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string output_record_line(std::span<const std::byte> record) {
  // The reads below reach byte 27 and the payload starts at 32, so a shorter record gets a
  // description instead.
  if (record.size() < 32) return "record of " + std::to_string(record.size()) + " bytes";
  const auto address = [&record](std::size_t at) {
    return std::to_string(byte_at(record, at)) + "." + std::to_string(byte_at(record, at + 1)) +
           "." + std::to_string(byte_at(record, at + 2)) + "." +
           std::to_string(byte_at(record, at + 3));
  };
  const auto port = [&record](std::size_t at) {
    // High byte first: 0x1F 0x56 gives 8022.
    return std::to_string((byte_at(record, at) << 8) | byte_at(record, at + 1));
  };
  const auto payload = record.subspan(32);
  return address(16) + " " + address(20) + " " + port(24) + " " + port(26) + " " +
         std::to_string(payload.size()) + " " + fnv1a64_hex(payload);
}

std::vector<std::string> prepared_capture_lines(const std::filesystem::path& path) {
  const ReplayedCapture capture = read_as_replayed(path);
  std::vector<std::string> lines;
  if (!capture.refusal.empty()) return {"unreadable"};
  for (const ReplayedRecord& record : capture.records) {
    lines.push_back(output_record_line(record.data));
  }
  // The lines of the records read before the cut stay in front of this marker.
  if (capture.cut_short) lines.emplace_back("cut short");
  return lines;
}

}  // namespace qps::testing
