#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qps::testing {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` in the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The names in `folder`, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& folder);

}  // namespace qps::testing
