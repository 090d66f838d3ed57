// Measures quarlo-capture-prepare against tcpdump on one generated capture of
// about 1 GiB: each reads it, keeps what the filter `udp` selects and writes
// a capture, as a child process, in alternating rounds. Prints the throughput
// of input, the ratio of the medians of wall time and each one's peak
// resident memory (ru_maxrss from wait4) beside the targets, and checks both
// outputs against what the generator knows it wrote. Never run by CI.
//
//   prepare_bench [--mib N] [PREPARE]
//       N        the capture's size in MiB (default 1024); smaller for profiling
//       PREPARE  defaults to the quarlo-capture-prepare built with it
//
// The capture lies in a fresh folder under $TMPDIR (or /tmp), removed at the
// end, after a failure and after Ctrl-C.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "fork_floor.hpp"
#include "format/capture_format.hpp"
#include "mixed_capture.hpp"
#include "programs.hpp"
#include "stop_signals.hpp"
#include "support/temp_dir.hpp"

namespace {

using qps::UniqueFd;
using qps::bench::on_path;
using qps::bench::start_quiet;
using qps::bench::stop_signal;
using qps::testing::read_file;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t DEFAULT_MIB = 1024;
// An odd count gives each median a true middle run: with 3 runs, the second fastest.
constexpr int ROUNDS = 3;
// Both programs get this same string as their last argument, and the expected counts from the
// generator hold only for it.
constexpr const char* FILTER = qps::bench::MIXED_CAPTURE_FILTER;
using qps::FILE_HEADER_LEN;
using qps::RECORD_HEADER_LEN;

// Targets.
constexpr double TIME_RATIO_TARGET = 1.2;
// print_table writes this limit and the time ratio's out again as text in its target column, so a
// change here needs one there too.
constexpr long RSS_TARGET_KIB = 16384;  // 16 MiB

// Monotonic, so that a clock adjustment during a run cannot stretch or shrink the measured time.
timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

double seconds_since(const timespec& start) {
  const timespec now = monotonic_now();
  // The nanosecond difference may be negative and still adds up: from 1 s 900000000 ns to 3 s
  // 100000000 ns gives 2 - 0.8 = 1.2 s.
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The number of records in a little-endian classic capture, or -1.
long long count_records(const std::string& path) {
  // The "e" opens the file close-on-exec, as glibc defines it, so a child started meanwhile would
  // not inherit it.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return -1;
  long long records = -1;
  std::array<unsigned char, FILE_HEADER_LEN> header{};
  // The file header is only stepped over, its contents are not examined. A capture with a header
  // and no records counts 0, while a file too short for the header stays at -1.
  if (std::fread(header.data(), 1, FILE_HEADER_LEN, file) == FILE_HEADER_LEN) {
    records = 0;
    // The buffer is sized for the file header and reused for each shorter record header. A short
    // read, normally the end of the file, ends the count.
    while (std::fread(header.data(), 1, RECORD_HEADER_LEN, file) == RECORD_HEADER_LEN) {
      // Bytes 8 to 11 of a record header hold the captured length, lowest byte first: 3C 01 00 00
      // gives 60 + 256 = 316 bytes to skip. The top byte is widened to long before its shift,
      // since a value of 128 or more shifted by 24 does not fit an int.
      const long caplen = header[8] | header[9] << 8 | header[10] << 16 | long{header[11]} << 24;
      if (std::fseek(file, caplen, SEEK_CUR) != 0) break;
      ++records;
    }
  }
  std::fclose(file);
  return records;
}

// The result of one child run. When ok is false, failure says why and the figures may be unset;
// errors keeps the child's whole standard error, which summary_counts parses later.
struct Measure {
  bool ok = false;
  std::string failure;
  double wall_s = 0;
  double cpu_s = 0;
  long maxrss_kib = 0;
  std::string errors;
  std::uint64_t output_bytes = 0;
};

// Runs `argv` with no input, output to /dev/null and standard error to
// `errors_path`, and waits for it. A stop signal ends the child too.
Measure run_child(const std::vector<std::string>& argv, const std::string& errors_path) {
  Measure measure;
  // Taken before the child is started, so wall time covers process creation and program loading as
  // well as the work, for both programs alike.
  const timespec start = monotonic_now();
  const pid_t pid = start_quiet(argv, errors_path);
  if (pid < 0) {
    measure.failure = "cannot start " + argv.front();
    return measure;
  }
  int status = 0;
  rusage usage{};
  // wait4 rather than waitpid, because it returns the resource usage of this one child instead of
  // a total over all children so far.
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      measure.failure = "wait4 failed";
      return measure;
    }
    // A signal interrupts the wait with EINTR. The child is told to end and the loop waits again,
    // so it is still reaped and no longer writes into the folder when that is removed.
    if (stop_signal != 0) ::kill(pid, SIGTERM);
  }
  measure.wall_s = seconds_since(start);
  measure.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in KiB, the unit the target uses.
  measure.maxrss_kib = usage.ru_maxrss;
  measure.errors = read_file(errors_path);
  // Tested before the exit status: a child that finished normally despite the signal still counts
  // as failed, which makes run_bench stop instead of starting the next run.
  if (stop_signal != 0) {
    measure.failure = "stopped by a signal";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child killed by a signal has no exit status and is shown as -1. Only the first line of its
    // standard error is quoted; without a newline, find returns npos and substr takes all of it.
    measure.failure = "ended with status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
                      measure.errors.substr(0, measure.errors.find('\n'));
  } else {
    measure.ok = true;
  }
  return measure;
}

// The counts in the companion's summary, "... N records read, M datagrams
// written; ...", or -1 each.
std::pair<long long, long long> summary_counts(const std::string& errors) {
  // Finds the words, then the space in front of the number, and parses from there; strtoll stops
  // at the space after the digits. In "x: 120 records read, 45 datagrams written" the two calls
  // give 120 and 45.
  const auto number_before = [&errors](const std::string& words) -> long long {
    const std::size_t at = errors.find(words);
    if (at == std::string::npos) return -1;
    const std::size_t start = errors.rfind(' ', at - 1);
    return std::strtoll(errors.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
  };
  return {number_before(" records read"), number_before(" datagrams written")};
}

// Takes a copy, so sorting leaves the caller's values in the order they were run. An even count
// yields the upper of the two middle values, and an empty list 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// One contender and its results. The path in output must be the one argv passes after -w, because
// the size, the record count and the fsync all use output.
struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::string output;
  std::vector<Measure> runs;
  std::vector<double> fsync_s;  // fsync of the output after the run (tcpdump only)
};

// The member pointer picks which figure to take, so wall and CPU time share this code. Each median
// is taken on its own and may come from different runs.
double median_of(const Program& program, double Measure::*figure) {
  std::vector<double> values;
  for (const Measure& run : program.runs) values.push_back(run.*figure);
  return median(values);
}

// The maximum, not the median: a single run above the memory limit is enough to miss the target.
long max_rss(const Program& program) {
  long most = 0;
  for (const Measure& run : program.runs) most = std::max(most, run.maxrss_kib);
  return most;
}

// Flushes an output to disk as the companion does before its rename, and
// times it: tcpdump leaves that to the kernel.
double time_fsync(const std::string& path) {
  // A read-only descriptor is enough, as fsync flushes the file's dirty pages whoever wrote them.
  // The clock starts after the open, which is therefore not counted.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const timespec start = monotonic_now();
  if (file.valid()) ::fsync(file.get());
  return seconds_since(start);
}

// One run of `program`, on a machine with nothing left to write back from
// the run before, so that no run pays for another's writes.
bool measure_once(Program& program, const std::string& folder, bool fsync_after) {
  // Each run must create its output anew; otherwise a file left by the previous round could be
  // measured as this one's. A missing file, as in the first round, is no error.
  std::filesystem::remove(program.output);
  ::sync();
  Measure measure = run_child(program.argv, folder + "/" + program.name + ".err");
  if (measure.ok) {
    std::error_code error;
    // If the size cannot be read, file_size returns the largest value of its type instead of
    // throwing, and check_outputs then finds a mismatch.
    measure.output_bytes = std::filesystem::file_size(program.output, error);
  }
  if (!measure.ok) {
    std::fprintf(stderr, "prepare_bench: %s %s\n", program.name.c_str(), measure.failure.c_str());
  }
  // Read before the measure is moved into runs. The failed run is stored too, but run_bench gives
  // up on false, so the tables only see successful ones.
  const bool ok = measure.ok;
  program.runs.push_back(std::move(measure));
  // Timed after the measure is complete, so the flush never enters wall_s; print_table adds it in
  // rows of its own.
  if (ok && fsync_after) program.fsync_s.push_back(time_fsync(program.output));
  return ok;
}

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

void print_kinds(const qps::bench::MixedCapture& expected) {
  std::printf("capture: %.0f MiB, %llu records, Ethernet, classic pcap:\n",
              static_cast<double>(expected.bytes) / static_cast<double>(MIB),
              static_cast<unsigned long long>(expected.records));
  for (std::size_t kind = 0; kind < qps::bench::CAPTURE_KINDS; ++kind) {
    std::printf("  %9llu %s\n", static_cast<unsigned long long>(expected.events[kind]),
                qps::bench::CAPTURE_KIND_NAMES[kind]);
  }
}

// Checks the outputs of the last runs against what the generator wrote.
bool check_outputs(const Program& prepare, const Program* tcpdump,
                   const qps::bench::MixedCapture& expected) {
  bool ok = true;
  // Each round replaces the files, so only the last run's can be compared. Needs at least one run,
  // which the rounds in run_bench ensure.
  const Measure& last = prepare.runs.back();
  const auto [records, datagrams] = summary_counts(last.errors);
  std::printf("\ncompanion summary: %s", last.errors.c_str());
  // A count missing from the summary is -1 and cannot equal the expected number, so an unreadable
  // summary is reported as WRONG.
  const bool summary_ok = records == static_cast<long long>(expected.records) &&
                          datagrams == static_cast<long long>(expected.datagrams);
  std::printf("  records read %lld, datagrams written %lld (expected %llu, %llu): %s\n", records,
              datagrams, static_cast<unsigned long long>(expected.records),
              static_cast<unsigned long long>(expected.datagrams), summary_ok ? "ok" : "WRONG");
  // Counted from the file itself, so the companion's own summary is checked against what it really
  // wrote: one record for each datagram, and the exact size in bytes.
  const long long written = count_records(prepare.output);
  const bool prepared_ok =
      last.output_bytes == expected.prepared_bytes && written == datagrams && summary_ok;
  std::printf("  output %llu bytes, %lld records (expected %llu bytes): %s\n",
              static_cast<unsigned long long>(last.output_bytes), written,
              static_cast<unsigned long long>(expected.prepared_bytes),
              prepared_ok ? "ok" : "WRONG");
  ok = ok && prepared_ok;
  if (tcpdump != nullptr) {
    const Measure& dump = tcpdump->runs.back();
    const long long dumped = count_records(tcpdump->output);
    const bool dump_ok = dump.output_bytes == expected.matching_bytes &&
                         dumped == static_cast<long long>(expected.matching_records);
    std::printf(
        "tcpdump output: %llu bytes, %lld records (expected %llu bytes, %llu records): %s\n",
        static_cast<unsigned long long>(dump.output_bytes), dumped,
        static_cast<unsigned long long>(expected.matching_bytes),
        static_cast<unsigned long long>(expected.matching_records), dump_ok ? "ok" : "WRONG");
    ok = ok && dump_ok;
  }
  return ok;
}

void print_row(const char* figure, const std::string& prepare, const std::string& tcpdump,
               const char* target, const char* result) {
  std::printf("%-38s %12s %12s  %-18s %s\n", figure, prepare.c_str(), tcpdump.c_str(), target,
              result);
}

std::string fixed(double value, int decimals) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

// In the order of the rounds, so that a spread or a drift hidden by the median shows.
std::string each_run(const Program& program) {
  std::string text;
  for (const Measure& run : program.runs) {
    if (!text.empty()) text += ' ';
    text += fixed(run.wall_s, 2);
  }
  return text;
}

// Returns the number of targets missed, or -1 when a run failed.
int print_table(const Program& prepare, const Program* tcpdump,
                const qps::bench::MixedCapture& expected) {
  // Throughput is based on the size of the input, not the output, so it does not depend on how
  // much the filter keeps.
  const double input_mib = static_cast<double>(expected.bytes) / static_cast<double>(MIB);
  const double prepare_wall = median_of(prepare, &Measure::wall_s);
  const double dump_wall = tcpdump != nullptr ? median_of(*tcpdump, &Measure::wall_s) : 0;
  const std::string none = "-";
  std::printf(
      "\nmedians of %d runs each, alternating; the page cache holds the input and\n"
      "nothing is left to write back when a run starts\n\n",
      ROUNDS);
  print_row("figure", "companion", "tcpdump", "target", "result");
  print_row("wall time (s)", fixed(prepare_wall, 2), tcpdump ? fixed(dump_wall, 2) : none, "", "");
  print_row("throughput (MiB/s of input)", fixed(input_mib / prepare_wall, 0),
            tcpdump ? fixed(input_mib / dump_wall, 0) : none, "", "");
  print_row("CPU, user + system (s)", fixed(median_of(prepare, &Measure::cpu_s), 2),
            tcpdump ? fixed(median_of(*tcpdump, &Measure::cpu_s), 2) : none, "", "");
  // Without tcpdump there is no time ratio to judge, and only the memory target can be missed.
  int misses = 0;
  if (tcpdump != nullptr) {
    print_row("CPU ratio companion / tcpdump",
              fixed(median_of(prepare, &Measure::cpu_s) / median_of(*tcpdump, &Measure::cpu_s), 2),
              "", "(reported)", "");
    const double ratio = prepare_wall / dump_wall;
    // Judged on the unrounded ratio: 1.204 is printed as 1.20 and is still a miss.
    misses += ratio <= TIME_RATIO_TARGET ? 0 : 1;
    print_row("time ratio companion / tcpdump", fixed(ratio, 2), "", "<= 1.2",
              verdict(ratio <= TIME_RATIO_TARGET));
    // The median run plus the median flush, which need not belong to the same round. This is the
    // like-for-like figure, as the companion's wall time already includes its own flush; it is
    // reported without a target.
    const double synced = dump_wall + median(tcpdump->fsync_s);
    print_row("  tcpdump + fsync of its output (s)", "", fixed(synced, 2), "(reported)", "");
    print_row("  ratio to that", fixed(prepare_wall / synced, 2), "", "(reported)", "");
  }
  const long prepare_rss = max_rss(prepare);
  misses += prepare_rss <= RSS_TARGET_KIB ? 0 : 1;
  print_row("peak RSS, ru_maxrss, most (KiB)", std::to_string(prepare_rss),
            tcpdump ? std::to_string(max_rss(*tcpdump)) : none, "<= 16384 (companion)",
            verdict(prepare_rss <= RSS_TARGET_KIB));
  print_row(
      "output (MiB)",
      fixed(static_cast<double>(prepare.runs.back().output_bytes) / static_cast<double>(MIB), 0),
      tcpdump
          ? fixed(static_cast<double>(tcpdump->runs.back().output_bytes) / static_cast<double>(MIB),
                  0)
          : none,
      "", "");
  std::printf("\nwall time of each run (s): companion %s", each_run(prepare).c_str());
  if (tcpdump != nullptr) std::printf("; tcpdump %s", each_run(*tcpdump).c_str());
  std::printf("\n");
  return misses;
}

int run_bench(const std::string& prepare_binary, std::uint64_t size) {
  // Declared first, so its destructor removes the folder on every return below, including those
  // after a failed run.
  const qps::testing::TempDir folder;
  const std::string dir = folder.path().string();
  const std::string input = dir + "/capture.pcap";
  std::printf("generating %llu MiB in %s ...\n", static_cast<unsigned long long>(size / MIB),
              dir.c_str());
  // Generating takes a while; without the flush the line would stay in the buffer when standard
  // output is a pipe or a file.
  std::fflush(stdout);
  const timespec start = monotonic_now();
  const std::optional<qps::bench::MixedCapture> expected =
      qps::bench::write_mixed_capture(input, size, stop_signal);
  if (!expected) return 1;
  std::printf("written in %.1f s\n", seconds_since(start));
  print_kinds(*expected);

  Program prepare{
      "companion", {prepare_binary, "-r", input, "-w", dir + "/prepared.pcap", FILTER}, {}, {}, {}};
  // The same path as after -w above; the two must be changed together.
  prepare.output = dir + "/prepared.pcap";
  std::optional<Program> tcpdump;
  if (const auto found = on_path("tcpdump")) {
    tcpdump = Program{"tcpdump",
                      {*found, "-r", input, "-w", dir + "/dumped.pcap", FILTER},
                      dir + "/dumped.pcap",
                      {},
                      {}};
  } else {
    std::printf("\ntcpdump is not on PATH: the comparison is skipped (apt-get install tcpdump)\n");
  }
  std::printf("\na bare fork of this bench has ru_maxrss %ld KiB: no child's can read lower\n",
              qps::bench::fork_floor_kib());
  // Alternating spreads a slow change of the machine, such as heat or other load, over both
  // programs. The first failure ends the bench, so no median is ever built from partial results.
  for (int round = 0; round < ROUNDS; ++round) {
    if (!measure_once(prepare, dir, false)) return 1;
    if (tcpdump && !measure_once(*tcpdump, dir, true)) return 1;
  }
  // Points into the optional above, which must outlive the two calls below; null means no
  // comparison.
  const Program* dump = tcpdump ? &*tcpdump : nullptr;
  const bool outputs_ok = check_outputs(prepare, dump, *expected);
  const int misses = print_table(prepare, dump, *expected);
  std::printf("\n%d target(s) missed%s\n", misses, outputs_ok ? "" : "; an output was WRONG");
  // Missed targets are printed but do not change the exit status; only a wrong output or a failed
  // run does.
  return outputs_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prepare_binary = QPS_PREPARE_BINARY;
  std::uint64_t mib = DEFAULT_MIB;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // With no value after it, --mib falls through to the usage message, because it starts with a
    // dash.
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (!arg.empty() && arg[0] != '-') {
      prepare_binary = arg;
    } else {
      std::fprintf(stderr, "usage: prepare_bench [--mib N] [PREPARE]\n");
      return 2;
    }
  }
  // Zero also comes from text that strtoull cannot parse, so that too runs with 1 MiB.
  if (mib == 0) mib = 1;
  // Has to come before run_bench: under its default action a stop signal would end the process
  // without running destructors, and the folder would stay behind.
  qps::bench::catch_stop_signals();
  const int status = run_bench(prepare_binary, mib * MIB);
  // The folder is gone by now.
  qps::bench::end_by_stop_signal();
  return status;
}
