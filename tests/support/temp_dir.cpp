#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>

namespace qps::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qps-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path file = path_ / name;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return file;
}

}  // namespace qps::testing
