// Compares a capture pass's reading (without sends and pauses) with a plain
// read() loop through a buffer of the same size, over a 256 MiB capture in
// the page cache. The plain loop is the ceiling: the reader should reach at
// least 80% of its throughput.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_reader.hpp"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{256} << 20;
constexpr std::uint32_t RECORD_CAPLEN = 1000;
constexpr std::size_t RECORD_COUNT =
    (FILE_BYTES - qps::FILE_HEADER_LEN) / (qps::RECORD_HEADER_LEN + RECORD_CAPLEN);
constexpr double TARGET_RATIO = 0.80;
const char* const READER_NAME = "reader_pass";
const char* const PLAIN_NAME = "plain_read_loop";

void put32(std::vector<std::byte>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::byte(value >> shift));
}

bool write_capture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::byte> chunk;
  for (std::uint32_t value : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) put32(chunk, value);
  bool ok = true;
  for (std::size_t record = 0; record < RECORD_COUNT && ok; ++record) {
    put32(chunk, static_cast<std::uint32_t>(record));
    put32(chunk, 0);
    put32(chunk, RECORD_CAPLEN);
    put32(chunk, RECORD_CAPLEN);
    chunk.resize(chunk.size() + RECORD_CAPLEN, std::byte(record));
    // Written in pieces of about 1 MiB so the generator stays small.
    if (chunk.size() >= (std::size_t{1} << 20) || record + 1 == RECORD_COUNT) {
      ok = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
      chunk.clear();
    }
  }
  return ::close(fd) == 0 && ok;
}

qps::UniqueFd open_capture(const std::string& path) {
  return qps::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// One pass's reading: blocks until Eof, refilling when a record is not all
// buffered. Returns the number of blocks, or -1 on any failure.
long read_pass(const std::string& path) {
  auto reader = qps::CaptureReader::open(qps::READER_CAPACITY, open_capture(path));
  if (!reader) return -1;
  long blocks = 0;
  for (;;) {
    auto block = reader->next_block();
    if (block) {
      ++blocks;
      if (const auto* record = std::get_if<qps::PacketRecord>(&block->block)) {
        benchmark::DoNotOptimize(record->data.data());
      }
      reader->advance(block->block_size);
      continue;
    }
    if (block.error().kind() == qps::CaptureError::Kind::Eof) return blocks;
    if (reader->shortfall() != qps::CaptureReader::Shortfall::NeedsRead) return -1;
    if (!reader->read_more()) return -1;
  }
}

void reader_pass(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    if (read_pass(path) != static_cast<long>(RECORD_COUNT + 1)) {
      state.SkipWithError("the reader did not yield every block");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

void plain_read_loop(benchmark::State& state, const std::string& path) {
  auto buffer = std::make_unique<std::byte[]>(qps::READER_CAPACITY);
  for (auto _ : state) {
    const qps::UniqueFd file = open_capture(path);
    while (::read(file.get(), buffer.get(), qps::READER_CAPACITY) > 0) {
      benchmark::DoNotOptimize(buffer.get());
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}

// Keeps each benchmark's median CPU time per pass (user and system) so that
// the ratio can be printed. CPU time, not wall time, and medians of several
// repetitions: on a shared machine the wall time of a run also counts the
// time others held the processor, which varies by more than the margin
// being checked.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        time_per_pass_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio() const {
    const auto reader = time_per_pass_.find(READER_NAME);
    const auto plain = time_per_pass_.find(PLAIN_NAME);
    if (reader == time_per_pass_.end() || plain == time_per_pass_.end()) return;
    const double ratio = plain->second / reader->second;
    std::printf("reader throughput / plain read() throughput: %.1f%% (target >= %.0f%%): %s\n",
                100 * ratio, 100 * TARGET_RATIO, ratio >= TARGET_RATIO ? "met" : "NOT met");
  }

 private:
  std::map<std::string, double> time_per_pass_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir = "/tmp/capture_reader_bench_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/records.pcap";
  int status = 1;
  // Warm the page cache so that both loops read from memory.
  if (write_capture(path) && read_pass(path) == static_cast<long>(RECORD_COUNT + 1)) {
    for (auto* benchmark : {benchmark::RegisterBenchmark(READER_NAME, reader_pass, path),
                            benchmark::RegisterBenchmark(PLAIN_NAME, plain_read_loop, path)}) {
      benchmark->Repetitions(7)->ReportAggregatesOnly(true);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    status = 0;
  } else {
    std::fprintf(stderr, "could not write and read back %s\n", path.c_str());
  }
  std::filesystem::remove_all(dir);
  benchmark::Shutdown();
  return status;
}
