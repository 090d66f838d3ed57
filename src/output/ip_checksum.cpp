/*
 * Adds up the header's big-endian 16-bit words, folds the carries back in and returns the
 * complement.
 */
#include "output/ip_checksum.hpp"

namespace qps::output {

std::uint16_t ipv4_header_checksum(std::span<const std::byte> header) {
  std::uint32_t sum = 0;
  // An odd last byte would be left out.
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) {
    sum += (std::to_integer<std::uint32_t>(header[i]) << 8) |
           std::to_integer<std::uint32_t>(header[i + 1]);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace qps::output
