#include "base/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace qps {

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Unexpected{IoError::from_errno(errno)};
    }
    // A zero-byte write of a non-empty buffer would loop for ever.
    if (written == 0) return Unexpected{IoError::from_errno(EIO)};
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace qps
