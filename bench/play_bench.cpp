// Measures the built player on loopback against the machine's own timer
// floor: the wake-up latency of an absolute clock_nanosleep with the timer
// slack at 1 ns, probed in the same run. For two captures it makes (a 60 Hz
// show of 300-byte datagrams, a 1 kHz stream of 100-byte ones), three runs
// each: the lateness of every arrival by its kernel receive time against
// the schedule, the player's own figures, its CPU time per datagram beside
// the tool's, and its peak resident memory. Then the drift of the last
// datagram against the first, and the --top-speed rate for 1 KiB datagrams.
// Prints every figure beside its goal; never run by CI.
//
//   play_bench [PLAYER [TOOL]]   default: the programs built with it
//   play_bench --drift ...       adds the 10-minute drift run at 1 kHz
//                                (also QPS_BENCH_DRIFT=1)

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "fork_floor.hpp"
#include "programs.hpp"
#include "support/frame_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace {

using qps::testing::TempDir;
using qps::testing::UdpReceiver;

constexpr std::int64_t NS_PER_US = 1000;
constexpr std::int64_t NS_PER_S = 1'000'000'000;
constexpr int RUNS = 3;
constexpr std::int64_t RUN_SECONDS = 10;
constexpr std::int64_t DRIFT_SECONDS = 600;
constexpr std::size_t TOP_SPEED_DATAGRAMS = 200'000;
constexpr std::size_t TOP_SPEED_PAYLOAD = 1024;
constexpr std::size_t TOOL_DATAGRAMS = 500;

std::int64_t now_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

double percentile_us(std::vector<std::int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
  return static_cast<double>(values[at]) / NS_PER_US;
}

struct Spread {
  double median = 0, p99 = 0, max = 0;
};
Spread spread_of(const std::vector<std::int64_t>& values) {
  return {percentile_us(values, 0.5), percentile_us(values, 0.99), percentile_us(values, 1.0)};
}

// The floor: how late an absolute clock_nanosleep with minimum slack wakes.
Spread probe_floor(int samples) {
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<std::int64_t> late;
  late.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const std::int64_t target = now_ns(CLOCK_MONOTONIC) + 1'000'000;
    const timespec wake{static_cast<time_t>(target / NS_PER_S),
                        static_cast<long>(target % NS_PER_S)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    late.push_back(now_ns(CLOCK_MONOTONIC) - target);
  }
  return spread_of(late);
}

// A capture of `count` datagrams of `size` bytes `gap_ns` apart, each
// numbered in its first 4 bytes, on link type NULL with the 32 bytes of
// headers the tool cuts, so that the tool replays it too.
std::string make_capture(const TempDir& dir, const std::string& name, std::size_t count,
                         std::size_t size, std::int64_t gap_ns) {
  std::vector<qps::testing::CapturedFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string payload(size, 'x');
    std::memcpy(payload.data(), &i, 4);
    qps::testing::CapturedFrame frame;
    frame.frame = qps::testing::bsd_loopback(
        2, false,
        qps::testing::ipv4({}, qps::testing::udp(8022, 9763, qps::testing::bytes_of(payload))));
    const std::int64_t at = static_cast<std::int64_t>(i) * gap_ns;
    frame.seconds = static_cast<std::uint32_t>(1'700'000'000 + at / NS_PER_S);
    frame.fraction = static_cast<std::uint32_t>(at % NS_PER_S);
    frames.push_back(std::move(frame));
  }
  return dir.write(name, qps::testing::pcap_file(0, frames, true)).string();
}

struct Ended {
  rusage usage{};
  std::string errors;
};

Ended wait_for(pid_t pid, const std::string& errors_path) {
  Ended ended;
  int status = 0;
  while (::wait4(pid, &status, 0, &ended.usage) < 0 && errno == EINTR) {
  }
  ended.errors = qps::testing::read_file(errors_path);
  return ended;
}

double cpu_us(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::uint32_t number_of(const std::string& payload) {
  std::uint32_t number = 0;
  if (payload.size() >= 4) std::memcpy(&number, payload.data(), 4);
  return number;
}

// The player's own figures from its summary: the schedule's shifts and
// the second line, or what it wrote instead.
std::string summary_line(const std::string& errors) {
  const std::size_t shifts = errors.find("schedule shifts: ");
  const std::size_t at = errors.find("quarlo-capture-play: lateness");
  if (at != std::string::npos && shifts != std::string::npos) {
    return errors.substr(shifts, errors.find('\n', shifts) - shifts) + "; " +
           errors.substr(at + 21, errors.find('\n', at) - at - 21);
  }
  const std::size_t top = errors.find("quarlo-capture-play: at top speed");
  if (top != std::string::npos) return errors.substr(top, errors.find('\n', top) - top);
  return errors.empty() ? "(nothing)" : errors;
}

struct PlayRun {
  bool complete = false;
  Spread lateness;
  std::int64_t drift_ns = 0;  // the last datagram's lateness less the first's
  double cpu_us_per_datagram = 0;
  long maxrss_kib = 0;
  std::string own;
};

// Plays `count` datagrams `gap_ns` apart and times their arrival.
PlayRun play_once(const std::string& player, const std::string& capture, std::size_t count,
                  std::int64_t gap_ns, const TempDir& dir) {
  UdpReceiver receiver;
  const std::string errors = (dir.path() / "play.err").string();
  const pid_t pid =
      qps::bench::start_quiet({player, "-r", capture, "-d", receiver.address()}, errors);
  PlayRun run;
  if (pid < 0) return run;
  // Arrival less capture offset: the schedule's anchor plus the lateness.
  std::vector<std::int64_t> placed(count, 0);
  std::size_t got = 0;
  while (got < count) {
    auto datagram = receiver.receive(std::chrono::milliseconds(5000));
    if (!datagram) break;
    const std::uint32_t number = number_of(datagram->payload);
    if (number != got) break;  // lost or out of order
    placed[got++] = datagram->received.count() - static_cast<std::int64_t>(number) * gap_ns;
  }
  const Ended ended = wait_for(pid, errors);
  run.own = summary_line(ended.errors);
  run.maxrss_kib = ended.usage.ru_maxrss;
  if (got != count) return run;
  run.complete = true;
  // The best-placed datagram went the machine's least after its due time:
  // the others' lateness counts from it.
  const std::int64_t anchor = *std::min_element(placed.begin(), placed.end());
  std::vector<std::int64_t> late;
  late.reserve(count);
  for (const std::int64_t at : placed) late.push_back(at - anchor);
  run.lateness = spread_of(late);
  run.drift_ns = placed.back() - placed.front();
  run.cpu_us_per_datagram = cpu_us(ended.usage) / static_cast<double>(count);
  return run;
}

// The tool's CPU time per datagram on the same kind of capture, under the
// lock that the tool's tests and benchmarks share for port 8022.
std::optional<double> tool_cpu_us(const std::string& tool, const std::string& capture,
                                  const TempDir& dir) {
  qps::UniqueFd lock(::open("/tmp/qps-8022.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return std::nullopt;
  UdpReceiver receiver;
  const std::string errors = (dir.path() / "tool.err").string();
  const pid_t pid =
      qps::bench::start_quiet({tool, "-f", capture, "-h", receiver.address()}, errors);
  if (pid < 0) return std::nullopt;
  std::size_t got = 0;
  while (got < TOOL_DATAGRAMS && receiver.receive(std::chrono::milliseconds(5000))) ++got;
  ::kill(pid, SIGTERM);
  const Ended ended = wait_for(pid, errors);
  if (got < TOOL_DATAGRAMS) return std::nullopt;
  return cpu_us(ended.usage) / static_cast<double>(got);
}

void print_spread(const char* what, const Spread& spread) {
  std::printf("  %-34s median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, spread.median,
              spread.p99, spread.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* drift_env = std::getenv("QPS_BENCH_DRIFT");
  bool drift = drift_env != nullptr && std::string(drift_env) == "1";
  if (!args.empty() && args.front() == "--drift") {
    drift = true;
    args.erase(args.begin());
  }
  const std::string player = !args.empty() ? args[0] : QPS_PLAY_BINARY;
  const std::string tool = args.size() > 1 ? args[1] : QPS_TOOL_BINARY;
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;

  std::printf("play_bench: %s\n", player.c_str());
  const Spread floor = probe_floor(3000);
  print_spread("floor (clock_nanosleep, slack 1 ns)", floor);
  const double goal_p99 = floor.p99 + 20;
  std::printf("  a bare fork of this bench has ru_maxrss %ld KiB: no child's can read lower\n\n",
              qps::bench::fork_floor_kib());

  struct Show {
    const char* name;
    std::size_t size;
    std::int64_t gap_ns;
  };
  const Show shows[] = {{"60 Hz, 300 bytes", 300, NS_PER_S / 60},
                        {"1 kHz, 100 bytes", 100, NS_PER_S / 1000}};
  double worst_cpu = 0;
  for (const Show& show : shows) {
    const auto count = static_cast<std::size_t>(RUN_SECONDS * NS_PER_S / show.gap_ns);
    const std::string capture = make_capture(dir, "show.pcap", count, show.size, show.gap_ns);
    std::printf("%s: %zu datagrams over %lld s, %d runs\n", show.name, count,
                static_cast<long long>(RUN_SECONDS), RUNS);
    for (int i = 1; i <= RUNS; ++i) {
      const PlayRun run = play_once(player, capture, count, show.gap_ns, dir);
      if (!run.complete) {
        std::printf("  run %d: FAILED: not every datagram came, in order (%s)\n", i,
                    run.own.c_str());
        continue;
      }
      std::printf("  run %d (kernel receive times):\n", i);
      print_spread("lateness", run.lateness);
      std::printf("  %-34s %s\n", "the player's own", run.own.c_str());
      std::printf("  %-34s %.2f us  peak RSS %ld KiB (goal 4096)\n", "CPU per datagram",
                  run.cpu_us_per_datagram, run.maxrss_kib);
      std::printf("  %-34s %+.1f us (goal: under 100)\n", "drift, last against first",
                  static_cast<double>(run.drift_ns) / NS_PER_US);
      std::printf("  p99 goal: at most the floor's p99 + 20 us = %.1f us: %s\n", goal_p99,
                  run.lateness.p99 <= goal_p99 ? "met" : "MISSED");
      worst_cpu = std::max(worst_cpu, run.cpu_us_per_datagram);
    }
  }
  const std::string tool_capture =
      make_capture(dir, "tool.pcap", TOOL_DATAGRAMS * 2, 300, NS_PER_S / 60);
  if (const auto tool_us = tool_cpu_us(tool, tool_capture, dir)) {
    std::printf(
        "\nthe tool's CPU per datagram: %.2f us; the player's worst: %.2f us (goal: at "
        "most %.2f)\n",
        *tool_us, worst_cpu, 2 * *tool_us);
  } else {
    std::printf("\nthe tool's CPU per datagram: not measured (%s)\n", tool.c_str());
  }

  if (drift) {
    const std::int64_t gap = NS_PER_S / 1000;
    const auto count = static_cast<std::size_t>(DRIFT_SECONDS * NS_PER_S / gap);
    const std::string capture = make_capture(dir, "drift.pcap", count, 100, gap);
    std::printf("\ndrift: %zu datagrams at 1 kHz over %lld s\n", count,
                static_cast<long long>(DRIFT_SECONDS));
    const PlayRun run = play_once(player, capture, count, gap, dir);
    if (run.complete) {
      std::printf("  last against first: %+.1f us (goal: under 100)\n",
                  static_cast<double>(run.drift_ns) / NS_PER_US);
      print_spread("lateness", run.lateness);
    } else {
      std::printf("  FAILED: not every datagram came, in order (%s)\n", run.own.c_str());
    }
  }

  std::printf("\n--top-speed, %zu datagrams of %zu bytes:\n", TOP_SPEED_DATAGRAMS,
              TOP_SPEED_PAYLOAD);
  const std::string capture =
      make_capture(dir, "top.pcap", TOP_SPEED_DATAGRAMS, TOP_SPEED_PAYLOAD, 1000);
  // Nothing listens: the rate is the player's and the socket's alone.
  UdpReceiver closed;
  const std::string destination = closed.address();
  const std::string errors = (dir.path() / "top.err").string();
  const pid_t pid =
      qps::bench::start_quiet({player, "-r", capture, "-d", destination, "--top-speed"}, errors);
  if (pid >= 0) {
    const Ended ended = wait_for(pid, errors);
    std::printf("  %s\n", summary_line(ended.errors).c_str());
    std::printf("  goal: at least the recorder's loss-free rate (record_bench)\n");
  }
  return 0;
}
