#include "base/folder.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>

#include "base/unique_fd.hpp"

namespace qps {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder_of(const std::string& path) {
  const UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

std::optional<std::uint32_t> file_system_of(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return std::nullopt;
  // The type's width and sign differ between ABIs; the magic numbers are 32
  // bits.
  return static_cast<std::uint32_t>(system.f_type);
}

bool on_disk(int fd) {
  const auto type = file_system_of(fd);
  return type && *type != std::uint32_t{TMPFS_MAGIC} && *type != std::uint32_t{RAMFS_MAGIC};
}

}  // namespace qps
