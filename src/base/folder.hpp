#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qps {

// The folder `path` lies in: "." for a bare name, "/" at the root.
std::string folder_of(const std::string& path);

// Makes the entry of the file at `path` in its folder survive a crash (a
// file just made, or renamed into place). Best effort: a folder that cannot
// be opened or synced costs only that.
void sync_folder_of(const std::string& path);

// The type of the file system holding the file open as `fd` (its magic
// number), when it can be told.
std::optional<std::uint32_t> file_system_of(int fd);

// Whether the file open as `fd` is on a file system that stores its files
// on a disk: false for one that keeps them in memory (tmpfs, ramfs), and
// when it cannot be told.
bool on_disk(int fd);

}  // namespace qps
