#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qps::testing {

// One record of a test capture: `caplen` is the length of `bytes` unless
// set apart to make a broken file.
struct TestRecord {
  std::string bytes;
};

// The bytes of a little-endian, microsecond capture holding `records`.
std::string capture_bytes(const std::vector<TestRecord>& records);

// A record whose payload (what follows the 32 stripped bytes) is `payload`.
TestRecord record_with_payload(const std::string& payload);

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

}  // namespace qps::testing
