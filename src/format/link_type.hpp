#pragma once

// Link types: the values a capture file names its link layer with, the
// ones the companion decodes, and the name of every value for messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qps {

// File values of the link types the companion decodes.
inline constexpr std::uint32_t LINKTYPE_NULL = 0;
inline constexpr std::uint32_t LINKTYPE_ETHERNET = 1;
inline constexpr std::uint32_t LINKTYPE_RAW = 101;
// Raw IP under a library's own number for it, which some writers put in
// files: 12 on most systems, 14 on OpenBSD. Capture tools read both as RAW.
inline constexpr std::uint32_t LINKTYPE_RAW_LIBRARY = 12;
inline constexpr std::uint32_t LINKTYPE_RAW_OPENBSD = 14;
inline constexpr std::uint32_t LINKTYPE_LOOP = 108;
inline constexpr std::uint32_t LINKTYPE_LINUX_SLL = 113;
inline constexpr std::uint32_t LINKTYPE_IPV4 = 228;
inline constexpr std::uint32_t LINKTYPE_IPV6 = 229;
inline constexpr std::uint32_t LINKTYPE_LINUX_SLL2 = 276;

// The link layers a frame can be decoded from.
enum class LinkType {
  Null,          // BSD loopback: 4-byte family in the capturing host's byte order
  Loop,          // the same with the family in network byte order
  Ethernet,      // with any number of 802.1Q/802.1ad tags
  LinuxCooked,   // 16-byte header
  LinuxCooked2,  // 20-byte header
  Raw,           // IPv4 or IPv6, told apart by the version
  RawIpv4,
  RawIpv6,
};

// Every LinkType, in declaration order.
inline constexpr LinkType DECODED_LINK_TYPES[] = {
    LinkType::Null,         LinkType::Loop, LinkType::Ethernet, LinkType::LinuxCooked,
    LinkType::LinuxCooked2, LinkType::Raw,  LinkType::RawIpv4,  LinkType::RawIpv6,
};

// How the companion decodes the file value `linktype`; nullopt when it
// does not.
std::optional<LinkType> decoded_link_type(std::uint32_t linktype);

// The file value of a decoded link type: the standard one where several
// values decode alike.
std::uint32_t linktype_value(LinkType link);

// A file value's short name and description, "EN10MB" and "Ethernet";
// nullopt for a value no capture tool names.
struct LinkTypeName {
  std::string_view name;
  std::string_view description;
};
std::optional<LinkTypeName> link_type_name(std::uint32_t linktype);

// A file value as messages name it: "EN10MB (Ethernet)", or "149 (unknown)"
// for a value no capture tool names.
std::string link_type_text(std::uint32_t linktype);

}  // namespace qps
