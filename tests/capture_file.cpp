/*
 * Builds small pcap files in memory for tests and stores them in a throwaway folder. Numbers are
 * laid down byte by byte, lowest first, so the result is the same on every host.
 */
#include "capture_file.hpp"

#include <cstdlib>
#include <fstream>

namespace qps::testing {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFFu);
}

void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFFu);
  out += static_cast<char>(value >> 8);
}

}  // namespace

std::string capture_bytes(const std::vector<TestRecord>& records) {
  std::string out;
  // The file header comes first and once: 4 + 2 + 2 + 4 + 4 + 4 + 4 = 24 bytes.
  put_u32(out, 0xA1B2C3D4u);
  put_u16(out, 2);
  put_u16(out, 4);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, 65535);
  put_u32(out, 0);  // null/loopback link layer
  std::uint32_t second = 1700000000;
  for (const TestRecord& record : records) {
    const auto length = static_cast<std::uint32_t>(record.bytes.size());
    put_u32(out, second++);
    put_u32(out, 0);
    // Stored and original length are equal, so no record looks cut.
    put_u32(out, length);
    put_u32(out, length);
    out += record.bytes;
  }
  return out;
}

TestRecord record_with_payload(const std::string& payload) {
  // Stand-ins for a 4-byte link header, an IPv4 and a UDP header.
  return {std::string(32, '\x45') + payload};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qps-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards pattern holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path file = path_ / name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return file;
}

}  // namespace qps::testing
