// Measures how fast quarlo-capture-record records, against tcpdump as the
// reference: the highest rate of 1 KiB datagrams on loopback that each takes
// for a whole trial (10 s) with nothing dropped by the kernel and every
// datagram in its file, and each one's peak resident memory (ru_maxrss from
// wait4). This program sends, paced, from one processor; the recorder or
// tcpdump runs as a child on the other. Never run by CI.
//
//   record_bench [--seconds N] [RECORDER]
//       N         the length of a trial (default 10)
//       RECORDER  defaults to the quarlo-capture-record built with it
//
// The rate starts at 20000 a second and doubles until a trial fails, then is
// narrowed down between the last rate that held and the first that did not.
// Files go into a fresh folder under $TMPDIR (or /tmp), removed after each
// trial, at the end and after Ctrl-C: a trial writes up to a few GiB.

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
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
#include "programs.hpp"
#include "stop_signals.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_ports.hpp"
#include "support/udp_receiver.hpp"

namespace {

using qps::UniqueFd;
using qps::bench::on_path;
using qps::bench::start_quiet;
using qps::bench::stop_signal;
using qps::testing::free_udp_port;
using qps::testing::loopback_address;
using qps::testing::read_file;

constexpr std::size_t PAYLOAD_SIZE = 1024;
constexpr std::uint64_t START_RATE = 20'000;
constexpr std::uint64_t MAX_RATE = 5'000'000;
constexpr int NARROWING_STEPS = 4;
constexpr std::size_t SEND_BATCH = 32;
// The sender counts as keeping up when it sent this share of the rate.
constexpr double SENDER_SHARE = 0.98;
constexpr long RSS_TARGET_KIB = 8192;  // 8 MiB
constexpr double TCPDUMP_SETTLE_SECONDS = 2;

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleep_seconds(double seconds) {
  const auto nanoseconds = static_cast<long>(seconds * 1e9);
  const timespec pause{nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000};
  ::nanosleep(&pause, nullptr);
}

// The number just before `words` in `text`, or -1.
long long number_before(const std::string& text, const std::string& words) {
  const std::size_t at = text.find(words);
  if (at == std::string::npos || at == 0) return -1;
  std::size_t start = at;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == at) return -1;
  return std::stoll(text.substr(start, at - start));
}

// The number just after `words` in `text`, or -1.
long long number_after(const std::string& text, const std::string& words) {
  const std::size_t at = text.find(words);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + words.size(), nullptr, 10);
}

// Keeps the sender on one processor and the child off it, where there are
// two or more, so that they do not take turns on one.
struct Processors {
  cpu_set_t sender{};
  cpu_set_t others{};
  bool split = false;
};

Processors split_processors() {
  Processors processors;
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  if (CPU_COUNT(&all) < 2) return processors;
  const int mine = ::sched_getcpu();
  CPU_SET(static_cast<std::size_t>(mine), &processors.sender);
  processors.others = all;
  CPU_CLR(static_cast<std::size_t>(mine), &processors.others);
  processors.split = true;
  return processors;
}

struct Child {
  pid_t pid = -1;
  std::string errors_path;
};

// Starts `argv` with standard error to `errors_path`, on `processors`.
std::optional<Child> start_child(const std::vector<std::string>& argv,
                                 const std::string& errors_path, const Processors& processors) {
  const pid_t pid = start_quiet(argv, errors_path, processors.split ? &processors.others : nullptr);
  if (pid < 0) return std::nullopt;
  return Child{pid, errors_path};
}

struct Ended {
  bool exited = false;
  int status = -1;
  long maxrss_kib = 0;
  std::string errors;
};

Ended stop_child(const Child& child, int signal) {
  ::kill(child.pid, signal);
  Ended ended;
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ended.exited = WIFEXITED(status);
  ended.status = ended.exited ? WEXITSTATUS(status) : -1;
  ended.maxrss_kib = usage.ru_maxrss;
  ended.errors = read_file(child.errors_path);
  return ended;
}

// Waits up to 20 s for `ready` to hold, or for the child to end.
template <typename Ready>
bool wait_until(const Child& child, Ready ready) {
  const double deadline = monotonic_seconds() + 20;
  while (monotonic_seconds() < deadline && stop_signal == 0) {
    if (ready()) return true;
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return false;
    sleep_seconds(0.005);
  }
  return false;
}

// Sends 1 KiB datagrams to `port` at `rate` a second for `seconds`, in
// batches, catching up after any delay. Returns how many it sent and how
// long it took.
struct Sent {
  std::uint64_t datagrams = 0;
  double seconds = 0;
};

Sent send_paced(std::uint16_t port, std::uint64_t rate, double seconds) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback_address(port);
  Sent sent;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return sent;
  std::array<char, PAYLOAD_SIZE> payload{};
  payload.fill('r');
  std::array<iovec, SEND_BATCH> vectors{};
  std::array<mmsghdr, SEND_BATCH> messages{};
  for (std::size_t i = 0; i < SEND_BATCH; ++i) {
    vectors[i] = {payload.data(), payload.size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const auto total = static_cast<std::uint64_t>(static_cast<double>(rate) * seconds);
  const double start = monotonic_seconds();
  while (sent.datagrams < total && stop_signal == 0) {
    const double elapsed = monotonic_seconds() - start;
    const auto due =
        std::min(total, static_cast<std::uint64_t>(elapsed * static_cast<double>(rate)));
    if (due <= sent.datagrams) {
      sleep_seconds(static_cast<double>(sent.datagrams + 1) / static_cast<double>(rate) - elapsed);
      continue;
    }
    const auto count =
        static_cast<unsigned>(std::min<std::uint64_t>(due - sent.datagrams, SEND_BATCH));
    const int done = ::sendmmsg(socket.get(), messages.data(), count, 0);
    if (done > 0) sent.datagrams += static_cast<std::uint64_t>(done);
  }
  sent.seconds = monotonic_seconds() - start;
  return sent;
}

struct Trial {
  std::uint64_t rate = 0;
  bool ran = false;       // the program started and ended in order
  bool kept_up = false;   // the sender reached the rate
  bool held = false;      // nothing dropped, everything in the file
  long long kept = 0;     // datagrams in the file
  long long dropped = 0;  // by the kernel
  std::uint64_t sent = 0;
  double sent_rate = 0;
  long maxrss_kib = 0;
  std::string note;
};

struct Program {
  std::string name;
  // The trial at one rate, with files in `folder`.
  virtual Trial run(std::uint64_t rate, double seconds, const std::string& folder,
                    const Processors& processors) = 0;
  virtual ~Program() = default;
};

// Fills in the trial from how the program ended and the counts it printed:
// `kept` datagrams in its file, `dropped` by the kernel.
void finish_trial(Trial& trial, bool listening, const Ended& ended, long long kept,
                  long long dropped, const Sent& sent) {
  trial.ran = listening && ended.exited && ended.status == 0;
  trial.kept = kept;
  trial.dropped = dropped;
  trial.maxrss_kib = ended.maxrss_kib;
  if (!trial.ran) {
    // The failure's line: the recorder's first line only says where it
    // listens and what it writes.
    std::string_view errors = ended.errors;
    const std::size_t end = errors.find('\n');
    if (errors.starts_with("quarlo-capture-record: listening on ") && end != errors.npos &&
        errors.substr(0, end).find(", writing ") != errors.npos) {
      errors.remove_prefix(end + 1);
    }
    trial.note = std::string(errors.substr(0, errors.find('\n')));
  }
  trial.sent = sent.datagrams;
  trial.sent_rate = static_cast<double>(sent.datagrams) / sent.seconds;
  trial.kept_up = trial.sent_rate >= SENDER_SHARE * static_cast<double>(trial.rate);
  trial.held =
      trial.ran && trial.dropped == 0 && trial.kept == static_cast<long long>(sent.datagrams);
}

struct Recorder : Program {
  std::string binary;
  explicit Recorder(std::string path) : binary(std::move(path)) { name = "recorder"; }

  Trial run(std::uint64_t rate, double seconds, const std::string& folder,
            const Processors& processors) override {
    Trial trial;
    trial.rate = rate;
    const std::uint16_t port = free_udp_port();
    const std::string output = folder + "/recorded.pcap";
    std::filesystem::remove(output);
    const auto child =
        start_child({binary, "-w", output, "-l", "127.0.0.1:" + std::to_string(port)},
                    folder + "/recorder.err", processors);
    if (!child) return trial;
    // The file appears, with its header, once it listens.
    const bool listening = wait_until(*child, [&output] {
      std::error_code missing;
      const auto size = std::filesystem::file_size(output, missing);
      return !missing && size >= qps::FILE_HEADER_LEN;
    });
    const Sent sent = listening ? send_paced(port, rate, seconds) : Sent{};
    const Ended ended = stop_child(*child, SIGTERM);
    finish_trial(trial, listening, ended, number_before(ended.errors, " datagrams recorded"),
                 number_after(ended.errors, "dropped by the kernel: "), sent);
    std::filesystem::remove(output);
    return trial;
  }
};

struct Tcpdump : Program {
  std::string binary;
  explicit Tcpdump(std::string path) : binary(std::move(path)) { name = "tcpdump"; }

  Trial run(std::uint64_t rate, double seconds, const std::string& folder,
            const Processors& processors) override {
    Trial trial;
    trial.rate = rate;
    // Something must hold the port, or every datagram costs an ICMP error
    // too; it never reads, and the kernel drops what it cannot queue.
    const UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(sink.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const std::uint16_t candidate = free_udp_port();
      sockaddr_in address = loopback_address(candidate);
      if (::bind(sink.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        port = candidate;
      }
    }
    const std::string output = folder + "/dumped.pcap";
    const std::string errors = folder + "/tcpdump.err";
    std::filesystem::remove(output);
    // -Z root: the file stays writable where privileges would be dropped.
    const auto child = start_child(
        {binary, "-i", "lo", "-Z", "root", "-w", output, "udp", "port", std::to_string(port)},
        errors, processors);
    if (!child) return trial;
    const bool listening = wait_until(
        *child, [&errors] { return read_file(errors).find("listening on") != std::string::npos; });
    const Sent sent = listening ? send_paced(port, rate, seconds) : Sent{};
    // tcpdump reads the kernel's ring a block at a time, a full block or
    // one second old: what it has not read when stopped is never written.
    sleep_seconds(TCPDUMP_SETTLE_SECONDS);
    const Ended ended = stop_child(*child, SIGINT);
    finish_trial(trial, listening, ended, number_before(ended.errors, " packets captured"),
                 number_before(ended.errors, " packets dropped by kernel"), sent);
    std::filesystem::remove(output);
    return trial;
  }
};

void print_trial(const Program& program, const Trial& trial) {
  std::printf(
      "  %-8s %8llu/s: sent %9llu (%8.0f/s), in the file %9lld, dropped %7lld, "
      "%5ld KiB: %s%s%s\n",
      program.name.c_str(), static_cast<unsigned long long>(trial.rate),
      static_cast<unsigned long long>(trial.sent), trial.sent_rate, trial.kept, trial.dropped,
      trial.maxrss_kib,
      !trial.ran   ? "FAILED"
      : trial.held ? "held"
                   : "lost some",
      trial.kept_up ? "" : " (the sender fell short)",
      trial.note.empty() ? "" : (" - " + trial.note).c_str());
  std::fflush(stdout);
}

struct Search {
  std::uint64_t best = 0;  // the highest rate that held
  bool sender_limited = false;
  long maxrss_kib = 0;
  bool failed = false;
};

// Doubles the rate until a trial does not hold, then narrows down.
Search search(Program& program, double seconds, const std::string& folder,
              const Processors& processors) {
  Search result;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  auto attempt = [&](std::uint64_t rate) {
    Trial trial = program.run(rate, seconds, folder, processors);
    print_trial(program, trial);
    result.maxrss_kib = std::max(result.maxrss_kib, trial.maxrss_kib);
    if (!trial.ran) result.failed = true;
    return trial;
  };
  for (std::uint64_t rate = START_RATE; rate <= MAX_RATE && stop_signal == 0; rate *= 2) {
    const Trial trial = attempt(rate);
    if (result.failed) return result;
    if (!trial.held) {
      high = rate;
      break;
    }
    low = rate;
    if (!trial.kept_up) {
      // Past what this machine sends: the program kept up with all of it.
      result.sender_limited = true;
      result.best = static_cast<std::uint64_t>(trial.sent_rate);
      return result;
    }
  }
  for (int step = 0; step < NARROWING_STEPS && high != 0 && stop_signal == 0; ++step) {
    const std::uint64_t rate = low + (high - low) / 2;
    const Trial trial = attempt(rate);
    if (result.failed) return result;
    if (trial.held) {
      low = rate;
    } else {
      high = rate;
    }
  }
  result.best = low;
  return result;
}

std::string file_system_of(const std::string& folder) {
  struct statfs status {};
  if (::statfs(folder.c_str(), &status) != 0) return "unknown";
  switch (static_cast<unsigned long>(status.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    default:
      return "other";
  }
}

std::string rate_text(const Search& search) {
  if (search.failed) return "failed";
  return std::to_string(search.best) + "/s" + (search.sender_limited ? " or more" : "");
}

int run_bench(const std::string& recorder_binary, double seconds) {
  const qps::testing::TempDir folder;
  const std::string dir = folder.path().string();
  const Processors processors = split_processors();
  if (processors.split) ::sched_setaffinity(0, sizeof processors.sender, &processors.sender);
  std::printf("1 KiB datagrams on loopback, %.0f s a trial; files in %s (%s)\n", seconds,
              dir.c_str(), file_system_of(dir).c_str());
  std::printf("load average: %s", read_file("/proc/loadavg").c_str());
  std::printf("a bare fork of this bench has ru_maxrss %ld KiB: no child's can read lower\n\n",
              qps::bench::fork_floor_kib());

  Recorder recorder(recorder_binary);
  const Search recorded = search(recorder, seconds, dir, processors);
  std::optional<Search> dumped;
  if (const auto found = on_path("tcpdump")) {
    Tcpdump tcpdump(*found);
    dumped = search(tcpdump, seconds, dir, processors);
  } else {
    std::printf("\ntcpdump is not on PATH: the comparison is skipped (apt-get install tcpdump)\n");
  }
  if (stop_signal != 0) return 1;

  std::printf("\nload average: %s\n", read_file("/proc/loadavg").c_str());
  std::printf("%-44s %16s %16s  %-22s %s\n", "figure", "recorder", "tcpdump", "target", "result");
  int misses = 0;
  const std::string none = "-";
  std::string verdict;
  if (dumped && !recorded.failed && !dumped->failed) {
    const bool met = recorded.best >= dumped->best || recorded.sender_limited;
    misses += met ? 0 : 1;
    verdict = met ? "PASS" : "MISS";
  }
  std::printf("%-44s %16s %16s  %-22s %s\n", "highest rate without a drop (datagrams/s)",
              rate_text(recorded).c_str(), dumped ? rate_text(*dumped).c_str() : none.c_str(),
              ">= tcpdump's", verdict.c_str());
  const bool small = recorded.maxrss_kib <= RSS_TARGET_KIB;
  misses += small ? 0 : 1;
  std::printf("%-44s %16ld %16s  %-22s %s\n", "peak RSS, ru_maxrss, most (KiB)",
              recorded.maxrss_kib,
              dumped ? std::to_string(dumped->maxrss_kib).c_str() : none.c_str(),
              "<= 8192 (recorder)", small ? "PASS" : "MISS");
  std::printf("\n%d target(s) missed\n", misses);
  return recorded.failed || (dumped && dumped->failed) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string recorder_binary = QPS_RECORD_BINARY;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (!arg.empty() && arg[0] != '-') {
      recorder_binary = arg;
    } else {
      std::fprintf(stderr, "usage: record_bench [--seconds N] [RECORDER]\n");
      return 2;
    }
  }
  if (seconds <= 0) seconds = 10;
  qps::bench::catch_stop_signals();
  const int status = run_bench(recorder_binary, seconds);
  // The folder is gone by now.
  qps::bench::end_by_stop_signal();
  return status;
}
