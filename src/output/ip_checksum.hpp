#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qps::output {

// The Internet checksum of an IPv4 header of even length whose checksum
// field holds 0: the value to store in that field.
std::uint16_t ipv4_header_checksum(std::span<const std::byte> header);

}  // namespace qps::output
