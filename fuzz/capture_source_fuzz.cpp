// Drives the companion's source over arbitrary files, classic pcap and
// pcapng alike, and the rest of its pipeline over what the source reads,
// and checks what comes out.
//
// Input: the file's bytes, read straight from memory.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "format/capture_format.hpp"
#include "input/capture_source.hpp"
#include "input/datagram_selector.hpp"
#include "output/output_record.hpp"
#include "prepare/capture_check.hpp"

namespace {

// Small, so that eviction is reached with small inputs.
constexpr std::size_t FUZZ_REASSEMBLY_MEMORY = 16 * 1024;
// Every record occupies at least this much of a file: a classic record
// header, or the smallest pcapng packet block.
constexpr std::size_t SMALLEST_RECORD = 16;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "capture source invariant violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto source = qps::input::CaptureSource::open_memory(bytes, "fuzz");
  if (!source) {
    require(source.error().display().rfind("fuzz: ", 0) == 0, "a refusal names the file");
    return 0;
  }
  qps::input::DatagramSelector selector({}, qps::MAX_REPLAY_PAYLOAD, FUZZ_REASSEMBLY_MEMORY);
  std::uint64_t records = 0;
  for (;;) {
    auto next = source->next();
    if (!next) {
      require(next.error().display().rfind("fuzz: ", 0) == 0, "an error names the file");
      return 0;
    }
    if (!*next) break;
    const qps::input::CaptureRecord& record = **next;
    ++records;
    require(records * SMALLEST_RECORD <= size, "more records than the file holds");
    require(record.data.size() <= qps::MAX_SNAPLEN, "a record over the largest snap length");
    if (source->is_pcapng()) require(record.time.fraction < 1'000'000'000, "fraction of a second");
    (void)qps::prepare::check_record(record.link, record.data, record.original_length);
    const std::int64_t time_ns = qps::capture_time_ns(record.time, source->precision());
    if (auto datagram =
            selector.add_frame(record.link, record.data, record.original_length, time_ns)) {
      require(datagram->payload.size() <= qps::MAX_REPLAY_PAYLOAD, "payload over the limit");
      std::vector<std::byte> out;
      (void)qps::output::append_record(out, record.time, source->precision(), *datagram);
      require(
          out.size() == qps::RECORD_HEADER_LEN + qps::HEADER_STRIP_LEN + datagram->payload.size(),
          "output record length");
    }
  }
  selector.finish();
  require(source->bytes_read() == size, "the whole file read");
  const qps::input::ZeroTail tail = source->zero_tail();
  require(tail.zeros + tail.others <= size, "a zero tail longer than the file");
  require(tail.zeros != 0 || tail.others == 0, "bytes after zeros without zeros");
  require(tail.zeros == 0 || source->cut_off(), "a zero tail, yet not cut off");
  require(source->cut_off() == (source->cut_inside() != qps::input::CutInside::Nothing),
          "cut off, yet inside nothing");
  require(source->over_snap_length().records <= records, "over the snap length, more than read");
  return 0;
}
