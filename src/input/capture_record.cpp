#include "input/capture_record.hpp"

namespace qps::input {

ReadError unsupported_link_type(std::uint32_t linktype, const std::string& holder) {
  return ReadError(
      ReadError::Kind::LinkType,
      (holder.empty() ? "" : holder + ": ") + "link type " + link_type_text(linktype) +
          " is not supported; supported are EN10MB (Ethernet, with VLAN tags), LINUX_SLL and "
          "LINUX_SLL2 (Linux cooked), NULL and LOOP (BSD loopback), RAW, IPV4 and IPV6 (raw IP)");
}

}  // namespace qps::input
