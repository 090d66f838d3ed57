// Preloaded into the tool by a test: every read of a file whose path holds
// "fails-on-refill" after the first fails with EIO, as a disk that dies
// under a capture would. No file here can be made to do that by itself.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

// The C library declares read() with reserved parameter names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static const auto real_read = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  static int capture_reads = 0;

  char link_path[64];
  std::snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link_path, target, sizeof target - 1);
  if (length > 0) {
    target[length] = '\0';
    if (std::strstr(target, "fails-on-refill") != nullptr && ++capture_reads >= 2) {
      errno = EIO;
      return -1;
    }
  }
  return real_read(fd, buffer, count);
}
