#pragma once

// The libpcap calls that the filters make, as a table: the companion has
// libpcap linked, the player loads it only when it is given a filter, for
// libpcap and the libraries it needs take more resident memory than the
// player's whole run without them.

#include <pcap/pcap.h>

#include <string>

#include "base/result.hpp"

namespace qps::input {

struct PcapLibrary {
  decltype(&pcap_fopen_offline) fopen_offline;
  decltype(&pcap_compile) compile;
  decltype(&pcap_geterr) geterr;
  decltype(&pcap_close) close;
  decltype(&pcap_freecode) freecode;
  decltype(&pcap_offline_filter) offline_filter;
};

// The library's calls, or why it cannot be had.
using PcapLoader = Result<const PcapLibrary*, std::string> (*)();

// libpcap linked into the program (library qps_input_pcap).
Result<const PcapLibrary*, std::string> linked_pcap();
// libpcap loaded by its shared object's name on the first call; later
// calls give what the first found.
Result<const PcapLibrary*, std::string> loaded_pcap();

}  // namespace qps::input
