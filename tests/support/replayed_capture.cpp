/*
 * Drives the replay's own reader over one file and keeps a copy of what it yields, with failures
 * stored as fields beside the records gathered before them.
 */
#include "support/replayed_capture.hpp"

#include <fcntl.h>

#include "format/capture_format.hpp"

namespace qps::testing {

ReplayedCapture read_as_replayed(const std::filesystem::path& path) {
  ReplayedCapture capture;
  auto reader =
      CaptureReader::open(READER_CAPACITY, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!reader) {
    capture.refusal = reader.error().display();
    return capture;
  }
  for (;;) {
    auto block = reader->next_block();
    if (!block) {
      if (block.error().kind() == CaptureError::Kind::Eof) break;
      // An incomplete block is not yet an error: while the reader reports NeedsRead and
      // read_more() succeeds, the loop asks for the block again. Otherwise the records so far are
      // kept.
      if (reader->shortfall() != CaptureReader::Shortfall::NeedsRead || !reader->read_more()) {
        capture.cut_short = true;
        break;
      }
      continue;
    }
    if (const auto* header = std::get_if<FileHeader>(&block->block)) {
      capture.header = *header;
    } else {
      const auto& record = std::get<PacketRecord>(block->block);
      capture.records.push_back(
          {record.ts_sec, record.ts_subsec, {record.data.begin(), record.data.end()}});
    }
    reader->advance(block->block_size);
  }
  return capture;
}

}  // namespace qps::testing
