#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_reader.hpp"

namespace qps::testing {

// One record as the replay reads it, with a copy of its bytes.
struct ReplayedRecord {
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_subsec = 0;
  std::vector<std::byte> data;
};

// A classic capture as the replay's own reader reads it: its header, then
// every record up to the end, or up to where the reader stopped.
struct ReplayedCapture {
  std::string refusal;     // the reader's, when it did not open the capture
  bool cut_short = false;  // it stopped inside a record
  FileHeader header{};
  std::vector<ReplayedRecord> records;
};

ReplayedCapture read_as_replayed(const std::filesystem::path& path);

}  // namespace qps::testing
