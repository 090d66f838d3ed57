// Measures how fast quarlo-capture-record records, beside two others on the
// same datagrams in the same minutes: the floor (record_floor, a bare loop
// that receives and writes as the recorder does, and nothing more) and
// tcpdump, with the recorder's 8 MiB receive buffer (-B 8192), as the
// reference; and the recorder with 16 listens, the same total rate spread
// over their ports in turn, against the recorder with one. For each, the
// highest rate of 1 KiB datagrams on loopback that it takes for a whole
// trial with nothing dropped by the kernel and every datagram in its file,
// its peak resident memory (ru_maxrss from wait4) and, for each trial, the
// processor time it took (user and system, from wait4) for each datagram in
// its file. This program sends, paced, from one
// processor; the receiver runs as a child on the other. Never run by CI.
//
//   record_bench [--seconds N] [--runs N] [--rate R] [--compare OTHER] [--realtime]
//                [--listens N] [RECORDER]
//       --seconds N  the length of a trial (default 10)
//       --runs N     searches one after another, with the median of each
//                    receiver's rates at the end (default 1)
//       --rate R     no search: one trial each at R datagrams a second, to
//                    compare the processor time they take
//       --compare OTHER  another build of the recorder, measured beside the
//                    others as "other" (an older one, to see a change)
//       --listens N  the listens of the many-listen recorder (default 16; 0:
//                    not measured)
//       --realtime   the sender and the receivers at the lowest SCHED_FIFO
//                    priority (root), so that other work on a busy machine
//                    does not take their turn; for a few minutes only, as
//                    they then leave the machine little else
//       RECORDER     defaults to the quarlo-capture-record built with it
//
// Each receiver's rate starts at 20000 a second and doubles until a rate
// fails (two trials lose; or one does not run), then is narrowed down
// between the last rate that held and the first that did not. The receivers take turns, one trial
// each, so that a busy moment of the machine falls on all of them alike. Without tcpdump on PATH,
// it is skipped. Files go into a fresh folder under $TMPDIR (or /tmp), each removed once the next
// trial's receiver listens, and all at the end and after Ctrl-C: a trial writes up to a few GiB.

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
// Trials at one rate where the sender fell short before the search takes it
// as all the sender can do.
constexpr int SENDER_RETRIES = 2;
constexpr long RSS_TARGET_KIB = 8192;  // 8 MiB
constexpr double TCPDUMP_SETTLE_SECONDS = 2;
// The recorder's default receive buffer, which tcpdump and the floor get too.
constexpr int BUFFER_KIB = 8192;
// The recorder's target: this share of the floor's rate, at least; and
// with many listens, this share of its rate with one.
constexpr double FLOOR_SHARE = 0.9;
constexpr double MANY_LISTENS_SHARE = 0.9;
constexpr int MANY_LISTENS = 16;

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

// The number just after `words` in `text` (the last such, with `last`), or -1.
long long number_after(const std::string& text, const std::string& words, bool last = false) {
  const std::size_t at = last ? text.rfind(words) : text.find(words);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + words.size(), nullptr, 10);
}

// The recorder's summary line of all its listens: the last before its
// timing line, after a line for each listen when there are several.
std::string totals_line(const std::string& errors) {
  const std::size_t end = errors.rfind(" datagrams recorded (");
  if (end == std::string::npos) return "";
  const std::size_t start = errors.rfind('\n', end);
  return errors.substr(start == std::string::npos ? 0 : start + 1);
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
  double cpu_seconds = 0;  // user and system, all its threads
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
  for (const timeval& time : {usage.ru_utime, usage.ru_stime}) {
    ended.cpu_seconds += static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }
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

// Sends 1 KiB datagrams to `ports` on 127.0.0.1, to each in turn, at
// `rate` a second for `seconds`, in batches, catching up after any delay.
// Returns how many it sent and how long it took.
struct Sent {
  std::uint64_t datagrams = 0;
  double seconds = 0;
};

Sent send_paced(const std::vector<std::uint16_t>& ports, std::uint64_t rate, double seconds) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Sent sent;
  std::array<char, PAYLOAD_SIZE> payload{};
  payload.fill('r');
  std::array<iovec, SEND_BATCH> vectors{};
  std::array<mmsghdr, SEND_BATCH> messages{};
  // Each message names its port, one port or many, so that the sender's
  // cost is the same for every receiver.
  std::vector<sockaddr_in> addresses;
  addresses.reserve(ports.size());
  for (const std::uint16_t port : ports) addresses.push_back(loopback_address(port));
  std::size_t next_port = 0;
  for (std::size_t i = 0; i < SEND_BATCH; ++i) {
    vectors[i] = {payload.data(), payload.size()};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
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
    for (unsigned i = 0; i < count; ++i) {
      messages[i].msg_hdr.msg_name = &addresses[(next_port + i) % addresses.size()];
    }
    const int done = ::sendmmsg(socket.get(), messages.data(), count, 0);
    if (done > 0) {
      sent.datagrams += static_cast<std::uint64_t>(done);
      next_port = (next_port + static_cast<std::size_t>(done)) % addresses.size();
    }
  }
  sent.seconds = monotonic_seconds() - start;
  return sent;
}

// The file of the last trial, removed only once the next receiver listens:
// the page cache it held is then what the next one's writes get. Memory
// freed seconds before may have gone back to a virtual machine's host,
// which makes the first writes to it several times dearer, for whichever
// receiver comes next: a cost of the trial order, not of the receiver.
std::string last_output;

Sent send_after_last(const std::string& output, const std::vector<std::uint16_t>& ports,
                     std::uint64_t rate, double seconds) {
  if (!last_output.empty() && last_output != output) std::filesystem::remove(last_output);
  last_output.clear();
  return send_paced(ports, rate, seconds);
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
  double cpu_us = 0;  // the receiver's processor time for each datagram in the file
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
  if (kept > 0) trial.cpu_us = ended.cpu_seconds * 1e6 / static_cast<double>(kept);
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
  int listens;
  Recorder(std::string path, std::string called, int listen_count = 1)
      : binary(std::move(path)), listens(listen_count) {
    name = std::move(called);
  }

  Trial run(std::uint64_t rate, double seconds, const std::string& folder,
            const Processors& processors) override {
    Trial trial;
    trial.rate = rate;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> argv = {binary, "-w", folder + "/" + name + ".pcap"};
    while (ports.size() < static_cast<std::size_t>(listens)) {
      const std::uint16_t port = free_udp_port();
      if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
      ports.push_back(port);
      argv.insert(argv.end(), {"-l", "127.0.0.1:" + std::to_string(port)});
    }
    const std::string output = argv[2];
    std::filesystem::remove(output);
    const auto child = start_child(argv, folder + "/recorder.err", processors);
    if (!child) return trial;
    // The file appears, with its header, once it listens.
    const bool listening = wait_until(*child, [&output] {
      std::error_code missing;
      const auto size = std::filesystem::file_size(output, missing);
      return !missing && size >= qps::FILE_HEADER_LEN;
    });
    const Sent sent = listening ? send_after_last(output, ports, rate, seconds) : Sent{};
    const Ended ended = stop_child(*child, SIGTERM);
    const std::string totals = totals_line(ended.errors);
    finish_trial(trial, listening, ended, number_before(totals, " datagrams recorded"),
                 number_after(totals, "dropped by the kernel: "), sent);
    last_output = output;
    return trial;
  }
};

struct Floor : Program {
  std::string binary;
  explicit Floor(std::string path) : binary(std::move(path)) { name = "floor"; }

  Trial run(std::uint64_t rate, double seconds, const std::string& folder,
            const Processors& processors) override {
    Trial trial;
    trial.rate = rate;
    const std::uint16_t port = free_udp_port();
    const std::string output = folder + "/floor.out";
    const std::string errors = folder + "/floor.err";
    std::filesystem::remove(output);
    const auto child = start_child({binary, output, std::to_string(port)}, errors, processors);
    if (!child) return trial;
    const bool listening = wait_until(
        *child, [&errors] { return read_file(errors).find("listening") != std::string::npos; });
    const Sent sent = listening ? send_after_last(output, {port}, rate, seconds) : Sent{};
    const Ended ended = stop_child(*child, SIGTERM);
    finish_trial(trial, listening, ended, number_before(ended.errors, " datagrams written"),
                 number_before(ended.errors, " dropped by the kernel"), sent);
    last_output = output;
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
    // -B: the recorder's receive buffer, in KiB. -Z root: the file stays
    // writable where privileges would be dropped.
    const auto child = start_child({binary, "-i", "lo", "-B", std::to_string(BUFFER_KIB), "-Z",
                                    "root", "-w", output, "udp", "port", std::to_string(port)},
                                   errors, processors);
    if (!child) return trial;
    const bool listening = wait_until(
        *child, [&errors] { return read_file(errors).find("listening on") != std::string::npos; });
    const Sent sent = listening ? send_after_last(output, {port}, rate, seconds) : Sent{};
    // tcpdump reads the kernel's ring a block at a time, a full block or
    // one second old: what it has not read when stopped is never written.
    sleep_seconds(TCPDUMP_SETTLE_SECONDS);
    const Ended ended = stop_child(*child, SIGINT);
    finish_trial(trial, listening, ended, number_before(ended.errors, " packets captured"),
                 number_before(ended.errors, " packets dropped by kernel"), sent);
    last_output = output;
    return trial;
  }
};

void print_trial(const Program& program, const Trial& trial) {
  std::printf(
      "  %-9s %8llu/s: sent %9llu (%8.0f/s), in the file %9lld, dropped %7lld, "
      "%5ld KiB, %5.2f us CPU each: %s%s%s\n",
      program.name.c_str(), static_cast<unsigned long long>(trial.rate),
      static_cast<unsigned long long>(trial.sent), trial.sent_rate, trial.kept, trial.dropped,
      trial.maxrss_kib, trial.cpu_us,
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
  double cpu_us = 0;  // processor time for each datagram at that rate
  bool failed = false;
};

// One program's search for its highest rate without a loss: the rate doubles
// until a trial does not hold, then is narrowed down between the last rate
// that held and the first that did not. Taken one trial at a time, so that
// the programs' trials alternate and share the machine's state.
class Searcher {
 public:
  // With `fixed`, one trial at that rate and no search.
  Searcher(Program& program, std::uint64_t fixed)
      : program_(program), rate_(fixed != 0 ? fixed : START_RATE), fixed_(fixed != 0) {}

  Program& program() { return program_; }
  bool done() const { return done_; }
  const Search& result() const { return result_; }

  // The rate of the next trial; only while not done().
  std::uint64_t next_rate() const { return high_ == 0 ? rate_ : low_ + (high_ - low_) / 2; }

  void take(const Trial& trial) {
    result_.maxrss_kib = std::max(result_.maxrss_kib, trial.maxrss_kib);
    if (!trial.ran) {
      result_.failed = true;
      done_ = true;
      return;
    }
    if (!fixed_ && !trial.held && !retried_) {
      // A loss may come from a moment when something else had the machine:
      // a rate counts as lost when a second trial at it loses too.
      retried_ = true;
      return;
    }
    retried_ = false;
    if (trial.held && trial.rate >= low_) result_.cpu_us = trial.cpu_us;
    if (fixed_) {
      low_ = trial.held ? trial.rate : 0;
      done_ = true;
    } else if (high_ == 0) {
      if (!trial.held) {
        high_ = trial.rate;
      } else if (!trial.kept_up && shortfalls_ < SENDER_RETRIES) {
        // The sender may have been held up by something else on a busy
        // machine: the same rate again.
        ++shortfalls_;
        return;
      } else if (!trial.kept_up) {
        // Past what this machine sends: the program kept up with all of it.
        result_.sender_limited = true;
        result_.best = static_cast<std::uint64_t>(trial.sent_rate);
        result_.cpu_us = trial.cpu_us;
        done_ = true;
        return;
      } else {
        low_ = trial.rate;
        rate_ = trial.rate * 2;
        done_ = rate_ > MAX_RATE;
      }
    } else {
      (trial.held ? low_ : high_) = trial.rate;
      done_ = ++steps_ >= NARROWING_STEPS;
    }
    result_.best = low_;
  }

 private:
  Program& program_;
  std::uint64_t rate_;
  bool fixed_;
  std::uint64_t low_ = 0;
  std::uint64_t high_ = 0;
  int steps_ = 0;
  int shortfalls_ = 0;
  bool retried_ = false;  // the rate of the next trial lost once already
  bool done_ = false;
  Search result_;
};

// Searches every program's rate side by side: one trial each in turn, the
// order turned round each time, until every search has ended.
std::vector<Search> search_all(const std::vector<Program*>& programs, std::uint64_t fixed_rate,
                               double seconds, const std::string& folder,
                               const Processors& processors) {
  std::vector<Searcher> searchers;
  searchers.reserve(programs.size());
  for (Program* program : programs) searchers.emplace_back(*program, fixed_rate);
  for (std::size_t round = 0; stop_signal == 0; ++round) {
    bool any = false;
    for (std::size_t i = 0; i < searchers.size() && stop_signal == 0; ++i) {
      Searcher& searcher = searchers[(i + round) % searchers.size()];
      if (searcher.done()) continue;
      any = true;
      const Trial trial = searcher.program().run(searcher.next_rate(), seconds, folder, processors);
      print_trial(searcher.program(), trial);
      searcher.take(trial);
    }
    if (!any) break;
  }
  std::vector<Search> results;
  results.reserve(searchers.size());
  for (const Searcher& searcher : searchers) results.push_back(searcher.result());
  return results;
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
  return std::to_string(search.best) + "/s" + (search.sender_limited ? "+" : "");
}

// Whether `recorder` reached `share` of `other`'s rate; none when either failed.
std::optional<bool> reached(const Search& recorder, const Search& other, double share) {
  if (recorder.failed || other.failed) return std::nullopt;
  // Kept up with everything sent: no slower than anything measured.
  if (recorder.sender_limited) return true;
  return static_cast<double>(recorder.best) >= share * static_cast<double>(other.best);
}

struct Figures {
  Search floor;
  Search recorder;
  std::optional<Search> tcpdump;
  std::optional<Search> many;   // the recorder with many listens
  std::optional<Search> other;  // --compare
};

// Prints one run's figures against the targets; returns the targets missed.
int print_figures(const Figures& figures) {
  const std::string none = "-";
  std::printf("%-42s %14s %14s %14s  %-22s %s\n", "figure", "floor", "recorder", "tcpdump",
              "target", "result");
  int misses = 0;
  auto verdict = [&misses](std::optional<bool> met) {
    if (!met) return "";
    misses += *met ? 0 : 1;
    return *met ? "PASS" : "MISS";
  };
  const std::string tcpdump_rate = figures.tcpdump ? rate_text(*figures.tcpdump) : none;
  const std::string share =
      figures.floor.best == 0 || figures.floor.failed || figures.recorder.failed
          ? none
          : std::to_string(static_cast<int>(100.0 * static_cast<double>(figures.recorder.best) /
                                            static_cast<double>(figures.floor.best))) +
                "% of the floor";
  std::printf("%-42s %14s %14s %14s  %-22s %s\n", "highest rate without a loss (datagrams/s)",
              rate_text(figures.floor).c_str(), rate_text(figures.recorder).c_str(),
              tcpdump_rate.c_str(), ">= 90% of the floor's",
              verdict(reached(figures.recorder, figures.floor, FLOOR_SHARE)));
  std::printf("%-42s %14s %14s %14s  %-22s %s\n", "", "", share.c_str(), "", ">= tcpdump's",
              figures.tcpdump ? verdict(reached(figures.recorder, *figures.tcpdump, 1.0)) : "");
  auto cpu = [](const Search& search) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.2f", search.cpu_us);
    return std::string(text.data());
  };
  std::printf("%-42s %14s %14s %14s\n", "processor time a datagram there (us)",
              cpu(figures.floor).c_str(), cpu(figures.recorder).c_str(),
              figures.tcpdump ? cpu(*figures.tcpdump).c_str() : none.c_str());
  if (figures.many) {
    const std::string many_share =
        figures.recorder.best == 0 || figures.recorder.failed || figures.many->failed
            ? none
            : std::to_string(static_cast<int>(100.0 * static_cast<double>(figures.many->best) /
                                              static_cast<double>(figures.recorder.best))) +
                  "% of one";
    std::printf("%-42s %14s %14s %14s  %-22s %s\n", "with many listens, same total (datagrams/s)",
                "", rate_text(*figures.many).c_str(), "", ">= 90% of one listen's",
                verdict(reached(*figures.many, figures.recorder, MANY_LISTENS_SHARE)));
    std::printf("%-42s %14s %14s\n", "", "", many_share.c_str());
    std::printf("%-42s %14s %14s\n", "  processor time a datagram there (us)", "",
                cpu(*figures.many).c_str());
    std::printf("%-42s %14s %14ld\n", "  peak RSS, ru_maxrss, most (KiB)", "",
                figures.many->maxrss_kib);
  }
  const bool small = figures.recorder.maxrss_kib <= RSS_TARGET_KIB;
  misses += small ? 0 : 1;
  std::printf("%-42s %14ld %14ld %14s  %-22s %s\n", "peak RSS, ru_maxrss, most (KiB)",
              figures.floor.maxrss_kib, figures.recorder.maxrss_kib,
              figures.tcpdump ? std::to_string(figures.tcpdump->maxrss_kib).c_str() : none.c_str(),
              "<= 8192 (recorder)", small ? "PASS" : "MISS");
  return misses;
}

std::uint64_t median_best(std::vector<std::uint64_t> rates) {
  std::sort(rates.begin(), rates.end());
  const std::size_t middle = rates.size() / 2;
  return rates.size() % 2 == 1 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
}

struct Options {
  std::string recorder = QPS_RECORD_BINARY;
  std::string floor = QPS_RECORD_FLOOR_BINARY;
  double seconds = 10;
  int runs = 1;
  std::uint64_t rate = 0;      // one trial at this rate for each, no search
  std::string other;           // another build of the recorder, measured beside
  bool realtime = false;       // the sender and the receivers under SCHED_FIFO
  int listens = MANY_LISTENS;  // of the many-listen recorder; 0: none
};

int run_bench(const Options& options) {
  const qps::testing::TempDir folder;
  const std::string dir = folder.path().string();
  const Processors processors = split_processors();
  if (processors.split) ::sched_setaffinity(0, sizeof processors.sender, &processors.sender);
  if (options.realtime) {
    // Inherited by every receiver started, and by its threads.
    const sched_param lowest{::sched_get_priority_min(SCHED_FIFO)};
    if (::sched_setscheduler(0, SCHED_FIFO, &lowest) != 0) {
      std::perror("record_bench: SCHED_FIFO");
      return 1;
    }
  }
  std::printf("1 KiB datagrams on loopback, %.0f s a trial, %d run(s)%s; files in %s (%s)\n",
              options.seconds, options.runs, options.realtime ? ", SCHED_FIFO" : "", dir.c_str(),
              file_system_of(dir).c_str());
  std::printf("a bare fork of this bench has ru_maxrss %ld KiB: no child's can read lower\n",
              qps::bench::fork_floor_kib());

  Floor floor(options.floor);
  Recorder recorder(options.recorder, "recorder");
  std::optional<Tcpdump> tcpdump;
  std::optional<Recorder> many;
  std::optional<Recorder> other;
  std::vector<Program*> programs = {&floor, &recorder};
  if (options.listens > 0) {
    many.emplace(options.recorder, std::to_string(options.listens) + "-listen", options.listens);
    programs.push_back(&*many);
  }
  if (const auto found = on_path("tcpdump")) {
    tcpdump.emplace(*found);
    programs.push_back(&*tcpdump);
  } else {
    std::printf("tcpdump is not on PATH: skipped (apt-get install tcpdump)\n");
  }
  if (!options.other.empty()) {
    std::printf("other: %s\n", options.other.c_str());
    other.emplace(options.other, "other");
    programs.push_back(&*other);
  }

  std::vector<Figures> runs;
  int misses = 0;
  bool failed = false;
  for (int run = 1; run <= options.runs && stop_signal == 0; ++run) {
    std::printf("\nrun %d; load average: %s", run, read_file("/proc/loadavg").c_str());
    const std::vector<Search> found =
        search_all(programs, options.rate, options.seconds, dir, processors);
    if (stop_signal != 0) break;
    Figures figures{found[0], found[1], std::nullopt, std::nullopt, std::nullopt};
    std::size_t next = 2;
    if (many) figures.many = found[next++];
    if (tcpdump) figures.tcpdump = found[next++];
    if (other) figures.other = found[next++];
    std::printf("\nrun %d; load average: %s", run, read_file("/proc/loadavg").c_str());
    misses += print_figures(figures);
    if (other) {
      std::printf("%-42s %14s\n", "the other recorder's highest rate",
                  rate_text(*figures.other).c_str());
    }
    failed = failed || figures.floor.failed || figures.recorder.failed ||
             (figures.tcpdump && figures.tcpdump->failed);
    runs.push_back(figures);
  }
  if (stop_signal != 0) return 1;
  if (runs.size() > 1) {
    // Each run's figures come from the same minutes for all; the median of
    // each program's over the runs.
    std::printf("\nover %zu runs, highest rate without a loss (datagrams/s):\n", runs.size());
    auto summary = [&runs](const char* name, auto pick) {
      std::vector<std::uint64_t> rates;
      std::string all;
      for (const Figures& figures : runs) {
        const Search* search = pick(figures);
        if (search == nullptr || search->failed) return;
        rates.push_back(search->best);
        all += ' ';
        all += rate_text(*search);
      }
      std::printf("  %-8s median %7llu/s; each:%s\n", name,
                  static_cast<unsigned long long>(median_best(rates)), all.c_str());
    };
    summary("floor", [](const Figures& figures) { return &figures.floor; });
    summary("recorder", [](const Figures& figures) { return &figures.recorder; });
    summary("many", [](const Figures& figures) {
      return figures.many ? &*figures.many : static_cast<const Search*>(nullptr);
    });
    summary("tcpdump", [](const Figures& figures) {
      return figures.tcpdump ? &*figures.tcpdump : static_cast<const Search*>(nullptr);
    });
    summary("other", [](const Figures& figures) {
      return figures.other ? &*figures.other : static_cast<const Search*>(nullptr);
    });
  }
  std::printf("\n%d target(s) missed\n", misses);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--rate" && i + 1 < argc) {
      options.rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--compare" && i + 1 < argc) {
      options.other = argv[++i];
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--listens" && i + 1 < argc) {
      options.listens = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      options.recorder = arg;
    } else {
      std::fprintf(
          stderr,
          "usage: record_bench [--seconds N] [--runs N] [--rate R] [--compare OTHER] [--realtime] "
          "[--listens N] [RECORDER]\n");
      return 2;
    }
  }
  if (options.seconds <= 0) options.seconds = 10;
  options.runs = std::max(options.runs, 1);
  qps::bench::catch_stop_signals();
  const int status = run_bench(options);
  // The folder is gone by now.
  qps::bench::end_by_stop_signal();
  return status;
}
