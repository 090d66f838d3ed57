#include "input/capture_record.hpp"

namespace qps::input {

kit::Failure unsupported_link_type(const std::string& input_name, std::uint32_t linktype,
                                   const std::string& holder) {
  return kit::Failure(
      kit::Failure::Kind::LinkType, input_name,
      (holder.empty() ? "" : holder + ": ") + "link type " + link_type_text(linktype) +
          " is not supported; supported are EN10MB (Ethernet, with VLAN tags), LINUX_SLL and "
          "LINUX_SLL2 (Linux cooked), NULL and LOOP (BSD loopback), RAW, IPV4 and IPV6 (raw IP)");
}

}  // namespace qps::input
