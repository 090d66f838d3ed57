#include "input/capture_record.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

namespace qps::input {

namespace {

// The kinds of link layer the refusal lists the decoded link types under,
// in its order, each in its words.
constexpr std::string_view LINK_KINDS[] = {
    "Ethernet, with VLAN tags",
    "Linux cooked",
    "BSD loopback",
    "raw IP",
};

// The index in LINK_KINDS of the kind `link` is listed under.
std::size_t link_kind(LinkType link) {
  switch (link) {
    case LinkType::Ethernet:
      return 0;
    case LinkType::LinuxCooked:
    case LinkType::LinuxCooked2:
      return 1;
    case LinkType::Null:
    case LinkType::Loop:
      return 2;
    case LinkType::Raw:
    case LinkType::RawIpv4:
    case LinkType::RawIpv6:
      break;
  }
  return 3;
}

// "EN10MB (Ethernet, with VLAN tags), LINUX_SLL and LINUX_SLL2 (Linux
// cooked), ...": every decoded link type by its name, kind by kind.
std::string supported_link_types() {
  std::string text;
  for (std::size_t kind = 0; kind < std::size(LINK_KINDS); ++kind) {
    std::vector<std::string> names;
    for (const LinkType link : DECODED_LINK_TYPES) {
      if (link_kind(link) != kind) continue;
      const std::uint32_t value = linktype_value(link);
      const std::optional<LinkTypeName> name = link_type_name(value);
      names.push_back(name ? std::string(name->name) : std::to_string(value));
    }
    if (names.empty()) continue;
    if (!text.empty()) text += ", ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
      text += names[i];
    }
    text += " (" + std::string(LINK_KINDS[kind]) + ")";
  }
  return text;
}

}  // namespace

ReadError unsupported_link_type(std::uint32_t linktype, const std::string& holder) {
  return ReadError(ReadError::Kind::LinkType,
                   (holder.empty() ? "" : holder + ": ") + "link type " + link_type_text(linktype) +
                       " is not supported; supported are " + supported_link_types());
}

}  // namespace qps::input
