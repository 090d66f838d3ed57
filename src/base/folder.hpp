#pragma once

#include <string>

namespace qps {

// The folder `path` lies in: "." for a bare name, "/" at the root.
std::string folder_of(const std::string& path);

// Makes the entry of the file at `path` in its folder survive a crash (a
// file just made, or renamed into place). Best effort: a folder that cannot
// be opened or synced costs only that.
void sync_folder_of(const std::string& path);

}  // namespace qps
