#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qps::testing {

// FNV-1a, 64 bits, as lower-case hex of 16 digits: how .expected files name
// a payload.
std::string fnv1a64_hex(std::span<const std::byte> bytes);

// The line of a datagram of `payload` in a .expected file.
std::string datagram_line(const std::string& source, const std::string& destination,
                          std::uint16_t source_port, std::uint16_t destination_port,
                          const std::string& payload);

// The lines of a .expected file, one per datagram in completion order:
// "src_ip dst_ip src_port dst_port payload_length fnv1a64_hex". Addresses
// are turned into what the companion writes: IPv4 as it is, an IPv4-mapped
// IPv6 address as its IPv4 address, any other IPv6 address as 0.0.0.0.
std::vector<std::string> expected_output_lines(const std::filesystem::path& path);

// The same line for a record of a prepared capture (its bytes after the
// 16-byte record header): addresses and ports from its headers, then the
// payload after 32 bytes.
std::string output_record_line(std::span<const std::byte> record);

// Every record of a prepared capture read through the replay's own reader,
// as output_record_line() gives it; "unreadable" or "cut short" on failure.
std::vector<std::string> prepared_capture_lines(const std::filesystem::path& path);

}  // namespace qps::testing
