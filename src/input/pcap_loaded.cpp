/*
 * Opens libpcap at run time, fills the call table by symbol name, and keeps the outcome, table or
 * error text, for all later callers.
 */
#include <dlfcn.h>

#include <type_traits>

#include "input/pcap_library.hpp"

namespace qps::input {

namespace {

Result<PcapLibrary, std::string> load() {
  // Kept for the life of the process: programs compiled with it may be
  // freed at its very end.
  void* handle = ::dlopen(QPS_PCAP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Unexpected{std::string(::dlerror())};
  PcapLibrary library{};
  const char* missing = nullptr;
  // The cast takes its type from the table's field, so each pointer matches libpcap's header. Only
  // the first missing name is kept for the error.
  const auto find = [handle, &missing](auto& call, const char* name) {
    call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(handle, name));
    if (call == nullptr && missing == nullptr) missing = name;
  };
  find(library.fopen_offline, "pcap_fopen_offline");
  find(library.compile, "pcap_compile");
  find(library.geterr, "pcap_geterr");
  find(library.close, "pcap_close");
  find(library.freecode, "pcap_freecode");
  find(library.offline_filter, "pcap_offline_filter");
  if (missing != nullptr) {
    return Unexpected{std::string(QPS_PCAP_SONAME) + " lacks " + missing};
  }
  return library;
}

}  // namespace

Result<const PcapLibrary*, std::string> loaded_pcap() {
  // Initialised once even if threads arrive together; a failed load is kept too, not tried again.
  static const Result<PcapLibrary, std::string> loaded = load();
  if (!loaded) return Unexpected{loaded.error()};
  return &*loaded;
}

}  // namespace qps::input
