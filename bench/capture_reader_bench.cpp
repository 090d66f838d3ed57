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

#include "base/write_all.hpp"
#include "capture/capture_reader.hpp"
#include "support/capture_writer.hpp"

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{256} << 20;
constexpr std::uint32_t RECORD_CAPLEN = 1000;
constexpr std::size_t RECORD_COUNT =
    (FILE_BYTES - qps::FILE_HEADER_LEN) / (qps::RECORD_HEADER_LEN + RECORD_CAPLEN);
constexpr double TARGET_RATIO = 0.80;
const char* const READER_NAME = "reader_pass";
const char* const PLAIN_NAME = "plain_read_loop";

bool write_capture(const std::string& path) {
  qps::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  qps::testing::CaptureWriter writer;
  for (std::size_t record = 0; record < RECORD_COUNT; ++record) {
    const auto number = static_cast<std::uint32_t>(record);
    writer.record(number, 0, std::string(RECORD_CAPLEN, static_cast<char>(number & 0xFF)));
    // Written in pieces of about 1 MiB so the generator stays small.
    if (writer.bytes().size() >= (std::size_t{1} << 20) &&
        !qps::write_all(file.get(), writer.take())) {
      return false;
    }
  }
  if (!qps::write_all(file.get(), writer.take())) return false;
  return ::close(file.release()) == 0;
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
