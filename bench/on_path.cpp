/*
 * Tries the colon-separated folders of PATH in order and returns the first candidate that access
 * reports as executable, taking an empty entry as the current folder.
 */
#include "on_path.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace qps::bench {

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace qps::bench
