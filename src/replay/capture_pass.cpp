/*
 * Walks a capture block by block and sends the payload of each packet record as one datagram,
 * sleeping after every send. The loop has two outcomes per turn: next_block yields a block, which
 * is handled and then passed with advance, or it reports a shortage, which read_more answers
 * unless the shortfall shows that more bytes cannot help. Blocks other than packet records are
 * counted but neither sent nor paced. Reader and descriptor belong to a single call, so the next
 * call starts at the beginning of the file again.
 */
#include "replay/capture_pass.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <variant>

#include "capture/capture_reader.hpp"
#include "main/fatal_error.hpp"
#include "main/log.hpp"
#include "main/standard_output.hpp"
#include "runtime/pause.hpp"

namespace qps {

namespace {

ReplayError record_too_short(std::uint32_t record_number, std::uint32_t caplen) {
  return ReplayError(IoError::message(
      IoError::Kind::InvalidData, "packet record " + std::to_string(record_number) + " has " +
                                      std::to_string(caplen) + " captured bytes, fewer than the " +
                                      std::to_string(HEADER_STRIP_LEN) +
                                      " bytes stripped from every record"));
}

ReplayError record_too_large(std::uint32_t caplen) {
  return ReplayError(IoError::message(IoError::Kind::InvalidData,
                                      "packet record of " + std::to_string(caplen) +
                                          " captured bytes exceeds the limit of " +
                                          std::to_string(MAX_RECORD_LEN) + " bytes per record"));
}

}  // namespace

Result<void, ReplayError> play_legacy_pcap_file_format(EventLoop& loop,
                                                       std::string_view capture_path,
                                                       DatagramEndpoint& endpoint) {
  QPS_LOG(LogLevel::Info, "Reading config file: " + std::string(capture_path));

  // open needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string path(capture_path);
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Unexpected{ReplayError(IoError::from_errno(errno))};

  // Wraps like a two's-complement 32-bit counter, without signed overflow.
  std::uint32_t num_blocks = 0;
  auto reader = CaptureReader::open(READER_CAPACITY, std::move(file));
  if (!reader) return Unexpected{ReplayError(std::move(reader).error())};

  for (;;) {
    auto next = reader->next_block();
    if (!next) {
      const CaptureError::Kind kind = next.error().kind();
      // Both breaks end in the printed count and success, while every error return skips the
      // count.
      if (kind == CaptureError::Kind::Eof) break;
      // Only Incomplete is left: refill, unless no refill can help.
      const CaptureReader::Shortfall shortfall = reader->shortfall();
      // A capture cut short while it was written: what came before counts.
      if (shortfall == CaptureReader::Shortfall::TruncatedTail) break;
      if (shortfall == CaptureReader::Shortfall::OversizeRecord) {
        return Unexpected{record_too_large(reader->pending_caplen())};
      }
      auto refilled = reader->read_more();
      if (!refilled) {
        QPS_FATAL("refilling the capture buffer had to succeed but failed: " +
                  std::string(refilled.error().debug()));
      }
      continue;
    }

    ++num_blocks;
    if (const auto* record = std::get_if<PacketRecord>(&next->block)) {
      // Checked first because subspan must not start past the end. A record of exactly
      // HEADER_STRIP_LEN bytes passes and is sent with an empty payload.
      if (record->data.size() < HEADER_STRIP_LEN) {
        // num_blocks already includes this block, so the third block met is reported as number 2.
        return Unexpected{record_too_short(num_blocks - 1, record->caplen)};
      }
      auto sent = endpoint.send(record->data.subspan(HEADER_STRIP_LEN));
      if (!sent) return Unexpected{ReplayError(std::move(sent).error())};
      pause(loop, PACKET_INTERVAL);
    }
    reader->advance(next->block_size);
  }

  // Shown as signed: a count of 2147483648 prints as -2147483648.
  print_line("num_blocks: " + std::to_string(static_cast<std::int32_t>(num_blocks)));
  return {};
}

}  // namespace qps
