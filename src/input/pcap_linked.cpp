/*
 * Points the call table at the linked libpcap; it cannot fail, and the static table outlives its
 * callers.
 */
#include "input/pcap_library.hpp"

namespace qps::input {

Result<const PcapLibrary*, std::string> linked_pcap() {
  static constexpr PcapLibrary LINKED{&pcap_fopen_offline, &pcap_compile,  &pcap_geterr,
                                      &pcap_close,         &pcap_freecode, &pcap_offline_filter};
  return &LINKED;
}

}  // namespace qps::input
