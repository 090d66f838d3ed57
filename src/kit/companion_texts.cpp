/*
 * Joins the given views and fixed words into new strings; nothing here writes them out or keeps
 * state.
 */
#include "kit/companion_texts.hpp"

#ifndef QPS_VERSION
#define QPS_VERSION "0"
#endif

namespace qps::kit {

std::string version_line(std::string_view program) {
  return std::string(program) + " " + QPS_VERSION + "\n";
}

std::string usage_error_text(std::string_view program, std::string_view complaint) {
  return std::string(program) + ": " + std::string(complaint) + "\nTry '" + std::string(program) +
         " --help' for more information.\n";
}

std::string failure_line(std::string_view program, std::string_view display) {
  return std::string(program) + ": " + std::string(display) + "\n";
}

std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
  // Exactly 1 takes `one`; every other count, 0 too, takes `many`, as in "0 datagrams".
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace qps::kit
