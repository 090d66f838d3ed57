// Measures the built tool's pacing on loopback against a bare reference
// sender (this program again, with a hidden flag): one connected UDP socket,
// one relative 5 ms sleep per datagram. Both are timed by the kernel's
// receive timestamps and charged their CPU time and peak memory from wait4.
// The tool and the reference run side by side, so both meet the same load
// from the rest of the machine. Prints every figure beside its target; never
// run by CI.
//
//   pacing_bench [TOOL]    TOOL defaults to the quarlo-packet-send built with it
//   pacing_bench --under-load [TOOL]
//                          every core kept busy: the tool started normally and
//                          under chrt -f, each beside the reference

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "base/write_all.hpp"
#include "capture/capture_reader.hpp"
#include "cpu_load.hpp"
#include "fork_floor.hpp"
#include "replay/capture_pass.hpp"
#include "replay/replay_driver.hpp"
#include "support/capture_writer.hpp"
#include "support/process_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace {

using qps::FILE_HEADER_LEN;
using qps::HEADER_STRIP_LEN;
using qps::RECORD_HEADER_LEN;
using qps::UniqueFd;
using qps::testing::read_file;
using qps::testing::UdpReceiver;

// The port after the last ':' of an address text such as "0.0.0.0:8022".
constexpr std::uint16_t port_of(std::string_view address) {
  // The digits are folded in from the left: 8, 80, 802, 8022. Without a ':' rfind gives npos, and
  // npos + 1 wraps to 0, so the whole text is read as the port.
  std::uint16_t port = 0;
  for (char digit : address.substr(address.rfind(':') + 1)) {
    port = static_cast<std::uint16_t>(port * 10 + (digit - '0'));
  }
  return port;
}

constexpr const char* REFERENCE_FLAG = "--reference-sender";
// Taken from the tool's own bind address, so that the port probed before a start is the one the
// tool will bind.
constexpr std::uint16_t TOOL_PORT = port_of(qps::LOCAL_BIND_ADDRESS);
constexpr std::uint32_t RECORD_CAPLEN = 1000;
constexpr std::size_t RECORD_LEN = RECORD_HEADER_LEN + RECORD_CAPLEN;
// What arrives at the receiver: the senders drop the first HEADER_STRIP_LEN bytes of a record.
// drain takes a datagram of another length as a bad payload.
constexpr std::size_t PAYLOAD_LEN = RECORD_CAPLEN - HEADER_STRIP_LEN;
constexpr std::uint32_t PAYLOAD_MARK = 0x42535051;  // "QPSB"
constexpr std::uint32_t SMALL_RECORDS = 100;
// Short enough for several passes in one run: at 6 ms per datagram a pass takes about 0.36 s, plus
// the pause after it.
constexpr std::uint32_t PASSES_RECORDS = 60;
// The largest number of whole records that fits in 1 GiB after the file header.
constexpr std::uint32_t LARGE_RECORDS =
    static_cast<std::uint32_t>(((std::size_t{1} << 30) - FILE_HEADER_LEN) / RECORD_LEN);
constexpr std::size_t WRITE_PIECE = std::size_t{64} << 10;
constexpr std::int64_t NS_PER_MS = 1000000;
constexpr const char* UNDER_LOAD_FLAG = "--under-load";
// More than LOAD_DATAGRAMS, so the tool's counted datagrams fall within its first pass and no pass
// pause interrupts them.
constexpr std::uint32_t LOAD_RECORDS = 2000;
// About 10 s at one datagram per 6 ms.
constexpr std::size_t LOAD_DATAGRAMS = 1650;
constexpr int LOAD_ROUNDS = 3;
constexpr int REALTIME_PRIORITY = 10;

constexpr double milliseconds_of(std::chrono::milliseconds duration) {
  return static_cast<double>(duration.count());
}

// Targets.
constexpr double MIN_GAP_MS = milliseconds_of(qps::PACKET_INTERVAL);
constexpr double MEDIAN_GAP_MS = 6.0;
constexpr double MEDIAN_TOLERANCE_MS = 0.02;
constexpr double P99_GAP_MS = 6.3;
constexpr double CPU_RATIO = 1.1;
constexpr long RSS_LIMIT_KIB = 2560;
constexpr long RSS_SAME_KIB = 64;
constexpr double FIRST_DATAGRAM_MS = 10.0;
// A sender pauses after the last datagram of a pass as after any other, then waits between passes,
// so the two intervals add up.
constexpr double PASS_PAUSE_MS = milliseconds_of(qps::PACKET_INTERVAL + qps::PASS_INTERVAL);

// CLOCK_REALTIME readings are compared with kernel receive timestamps; CLOCK_MONOTONIC ones serve
// deadlines and durations, which a change of the system clock must not move.
std::int64_t now_ns(clockid_t clock) {
  timespec time{};
  ::clock_gettime(clock, &time);
  return std::int64_t{time.tv_sec} * 1000 * NS_PER_MS + time.tv_nsec;
}

void sleep_ms(long ms) {
  // Split because tv_nsec must stay below one second: 3000 ms becomes 3 s and 0 ns, 250 ms becomes
  // 0 s and 250000000 ns.
  const timespec pause{ms / 1000, (ms % 1000) * NS_PER_MS};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// Stores the lowest byte first on any host, the order get32 reads back.
void put32(char* out, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) out[byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
}

std::uint32_t get32(const unsigned char* in) {
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more shifted by 24 would reach the sign bit.
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

// A little-endian microsecond capture of `records` records of RECORD_CAPLEN
// bytes; each payload starts with its record number and PAYLOAD_MARK so the
// receiver can tell passes and losses apart.
bool write_capture(const std::string& path, std::uint32_t records) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  qps::testing::CaptureHeader header;
  header.linktype = 0;
  qps::testing::CaptureWriter writer({}, header);
  // One buffer serves all records; only the eight bytes of number and mark are rewritten, just
  // behind the part the senders strip.
  std::string data(RECORD_CAPLEN, '\x5A');
  for (std::uint32_t number = 0; number < records; ++number) {
    put32(data.data() + HEADER_STRIP_LEN, number);
    put32(data.data() + HEADER_STRIP_LEN + 4, PAYLOAD_MARK);
    // Records lie 1 ms apart: number 1234 gets second 1 and microsecond 234000.
    writer.record(number / 1000, number % 1000 * 1000, data);
    // Written in small pieces: every child forked later starts from this
    // process's resident memory, which must stay small.
    if (writer.bytes().size() >= WRITE_PIECE && !qps::write_all(file.get(), writer.take())) {
      return false;
    }
  }
  // Writes what is left below WRITE_PIECE, so the file is complete only when this succeeds too.
  return qps::write_all(file.get(), writer.take()).has_value();
}

// The hidden mode: the least a paced sender has to do.
int run_reference_sender(const char* path, const char* port_text) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address =
      qps::testing::loopback_address(static_cast<std::uint16_t>(std::atoi(port_text)));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return 1;
  }
  static unsigned char record[qps::READER_CAPACITY];
  // Repeats passes over the file until the bench ends the process with SIGTERM. A file that cannot
  // be opened or a bad record length ends it with status 1, which run reports as a failure.
  for (;;) {
    std::FILE* file = std::fopen(path, "rbe");
    if (file == nullptr) return 1;
    // The tool's reader buffer is as large.
    std::setvbuf(file, nullptr, _IOFBF, qps::READER_CAPACITY);
    if (std::fread(record, 1, FILE_HEADER_LEN, file) != FILE_HEADER_LEN) return 1;
    while (std::fread(record, 1, RECORD_HEADER_LEN, file) == RECORD_HEADER_LEN) {
      // The captured length sits at offset 8 of a pcap record header. It must be taken out now,
      // since the data is read into the same buffer.
      const std::uint32_t caplen = get32(record + 8);
      // A length below HEADER_STRIP_LEN would wrap in the subtraction for send, and one above the
      // buffer would make fread write past its end.
      if (caplen < HEADER_STRIP_LEN || caplen > sizeof record) return 1;
      // A record cut short ends the pass, not the process: the file is closed and read again from
      // the start after the pause.
      if (std::fread(record, 1, caplen, file) != caplen) break;
      ::send(socket.get(), record + HEADER_STRIP_LEN, caplen - HEADER_STRIP_LEN, MSG_NOSIGNAL);
      sleep_ms(qps::PACKET_INTERVAL.count());
    }
    std::fclose(file);
    sleep_ms(qps::PASS_INTERVAL.count());
  }
}

// Probes by binding. The wildcard address also collides with a socket bound to a single local
// address. The probe socket closes on return and gives the port back, but another process may take
// it before the tool does, which is why the callers check port_clash afterwards.
bool tool_port_free() {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(TOOL_PORT);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool wait_for_tool_port() {
  // 240 attempts 250 ms apart: gives up after about a minute.
  for (int attempt = 0; attempt < 240; ++attempt) {
    if (tool_port_free()) return true;
    sleep_ms(250);
  }
  return false;
}

// One received datagram. Arrivals are kept in the order they were read, and split_gaps compares
// neighbours.
struct Arrival {
  std::int64_t realtime_ns;
  std::uint32_t record;
  bool payload_ok;
};

// Reads every queued datagram with its kernel receive timestamp.
void drain(UdpReceiver& receiver, std::vector<Arrival>& arrivals) {
  // The zero timeout makes this return as soon as the queue is empty. Reading late does not
  // distort the gaps, as the time comes from the kernel and not from this loop.
  while (const auto datagram = receiver.receive(std::chrono::milliseconds(0))) {
    // A datagram of the wrong length keeps these values and is later counted as a bad payload.
    Arrival arrival{datagram->received.count(), 0, false};
    if (datagram->payload.size() == PAYLOAD_LEN) {
      const auto* payload = reinterpret_cast<const unsigned char*>(datagram->payload.data());
      arrival.record = get32(payload);
      arrival.payload_ok = get32(payload + 4) == PAYLOAD_MARK;
    }
    arrivals.push_back(arrival);
  }
}

// Returns the number after "NAME:" in the text of /proc/PID/status, or -1 when the field is
// absent.
long status_field(const std::string& status, const std::string& name) {
  // The leading newline ties the name to the start of a line; otherwise "voluntary_ctxt_switches"
  // would also be found inside "nonvoluntary_ctxt_switches".
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the colon. strtol then passes over the blanks and stops at the
  // unit, so "VmHWM:  2048 kB" gives 2048.
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// One program under measurement, with its own loopback receiver.
struct Child {
  std::string name;
  std::string program;
  // "HOST" and "PORT" stand for the receiver's address.
  std::vector<std::string> args;
  // The number of arrivals at which run stops the program.
  std::size_t datagrams = 0;

  std::optional<UdpReceiver> receiver;
  pid_t pid = -1;
  // Set once the process has been reaped or could not be forked; from then on run neither polls,
  // signals nor waits for it.
  bool done = false;
  std::string failure;
  std::int64_t start_ns = 0;
  std::vector<Arrival> arrivals;
  rusage usage{};
  // In this and the following counters -1 means that no figure was read.
  long vm_hwm_kib = -1;
  long rss_anon_kib = -1;
  long rss_file_kib = -1;
  long threads = -1;
  long voluntary_switches = -1;
  long involuntary_switches = -1;
  long timer_slack_ns = -1;
  std::string output;
  std::string errors;
};

std::string output_path(const Child& child, const std::string& folder) {
  return folder + "/" + child.name + ".out";
}

std::string errors_path(const Child& child, const std::string& folder) {
  return folder + "/" + child.name + ".err";
}

bool start(Child& child, const std::string& folder) {
  // The receiver is made before the program starts: its port goes into the arguments, and the
  // first datagram finds a bound socket.
  child.receiver.emplace();
  const std::string port = std::to_string(child.receiver->port());
  // A copy, so that child.args keeps its placeholders.
  std::vector<std::string> args = child.args;
  for (std::string& arg : args) {
    if (arg == "PORT") arg = port;
    if (arg == "HOST") arg = "127.0.0.1:" + port;
  }
  // Room for the expected count and 64 more, because a drain can take in datagrams beyond the
  // count; this avoids most reallocation while timing.
  child.arrivals.reserve(child.datagrams + 64);

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  // argv holds bare pointers into `name` and `args`, so both must live, unchanged, until execv.
  std::string name = std::filesystem::path(child.program).filename();
  argv.push_back(name.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the program
  // inherits just its three standard streams.
  const UniqueFd output(
      ::open(output_path(child, folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd errors(
      ::open(errors_path(child, folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::fflush(nullptr);

  // The realtime clock, to match the receive timestamps that first_datagram_ms subtracts this
  // from.
  child.start_ns = now_ns(CLOCK_REALTIME);
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(nothing.get(), STDIN_FILENO);
    ::dup2(output.get(), STDOUT_FILENO);
    ::dup2(errors.get(), STDERR_FILENO);
    ::execv(child.program.c_str(), argv.data());
    ::_exit(127);
  }
  if (child.pid < 0) {
    child.failure = "fork failed";
    // With pid -1, a later kill would address every process this one may signal and wait4 any
    // child; `done` keeps run away from both.
    child.done = true;
    return false;
  }
  return true;
}

// Takes the figures only a live process shows, then stops it.
void stop(Child& child, const std::string& folder) {
  const std::string proc = "/proc/" + std::to_string(child.pid);
  // The status must be read before SIGTERM: an exited process no longer shows its memory fields,
  // and a reaped one has no /proc entry.
  const std::string status_text = read_file(proc + "/status");
  child.vm_hwm_kib = status_field(status_text, "VmHWM");
  child.rss_anon_kib = status_field(status_text, "RssAnon");
  child.rss_file_kib = status_field(status_text, "RssFile");
  child.threads = status_field(status_text, "Threads");
  child.voluntary_switches = status_field(status_text, "voluntary_ctxt_switches");
  child.involuntary_switches = status_field(status_text, "nonvoluntary_ctxt_switches");
  child.timer_slack_ns = std::strtol(read_file(proc + "/timerslack_ns").c_str(), nullptr, 10);
  ::kill(child.pid, SIGTERM);
  int status = 0;
  // Reaps the child and takes its CPU time and peak memory in one call; a wait interrupted by a
  // signal is repeated.
  while (::wait4(child.pid, &status, 0, &child.usage) < 0 && errno == EINTR) {
  }
  child.done = true;
  // Read only after the child is reaped, when it can write nothing more.
  child.output = read_file(output_path(child, folder));
  child.errors = read_file(errors_path(child, folder));
}

// Collects datagrams until every child has sent its count, then stops each.
// A child that ends by itself, or falls short by `limit_ms`, is a failure,
// and the first failure stops the others.
void run(const std::vector<Child*>& children, long limit_ms, const std::string& folder) {
  // One deadline for all children. A limit of 0 skips the collecting loop and goes straight to
  // stopping them, which measure_pair uses to end a lone reference.
  const std::int64_t deadline = now_ns(CLOCK_MONOTONIC) + limit_ms * NS_PER_MS;
  bool failed = false;
  while (!failed) {
    // Rebuilt each round, so children already stopped drop out and the loop ends when none is
    // left.
    std::vector<pollfd> ready;
    for (Child* child : children) {
      if (!child->done) ready.push_back({child->receiver->native_handle(), POLLIN, 0});
    }
    const std::int64_t left = deadline - now_ns(CLOCK_MONOTONIC);
    if (ready.empty() || left <= 0) break;
    // Capped at 100 ms so that a child that exits without sending is noticed soon. The + 1 rounds
    // up: with 0.4 ms left the timeout is 1, not 0, which would spin.
    const int timeout_ms = static_cast<int>(std::min<std::int64_t>(left / NS_PER_MS + 1, 100));
    ::poll(ready.data(), ready.size(), timeout_ms);
    for (Child* child : children) {
      if (child->done) continue;
      // All live children are drained, whichever socket woke poll; with an empty queue the call
      // returns at once.
      drain(*child->receiver, child->arrivals);
      // Tested before the exit check, so a child that has delivered its count is stopped normally
      // and its live figures are read first.
      if (child->arrivals.size() >= child->datagrams) {
        stop(*child, folder);
        continue;
      }
      int status = 0;
      // WNOHANG only looks. If the child has ended, this call also reaps it, so stop must not run
      // for it and the live figures stay at -1.
      if (::wait4(child->pid, &status, WNOHANG, &child->usage) == child->pid) {
        child->done = true;
        failed = true;
        child->output = read_file(output_path(*child, folder));
        child->errors = read_file(errors_path(*child, folder));
        // Gives the exit code, or -1 when a signal ended the child, and the first line of its
        // standard error.
        child->failure = "ended by itself with status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": " +
                         child->errors.substr(0, child->errors.find('\n'));
      }
    }
  }
  for (Child* child : children) {
    if (child->done) continue;
    // Late children still go through stop, so their figures and partial arrivals can be printed
    // beside the failure.
    stop(*child, folder);
    child->failure = failed ? "stopped after another run failed"
                            : "only " + std::to_string(child->arrivals.size()) + " datagrams in " +
                                  std::to_string(limit_ms) + " ms";
  }
}

// `prefix` is a command that starts the tool, such as chrt, or empty.
Child tool_child(const std::string& tool, const std::string& capture, std::size_t datagrams,
                 const std::vector<std::string>& prefix = {}) {
  Child child;
  child.name = "tool";
  child.program = tool;
  child.args = {"-f", capture, "-h", "HOST"};
  if (!prefix.empty()) {
    // The prefix's program is run with the tool as an argument. {"/usr/bin/chrt", "-f", "10"}
    // gives chrt the arguments -f 10 TOOL -f CAPTURE -h HOST; the tool is inserted first so that
    // the prefix's options end up ahead of it.
    child.program = prefix.front();
    child.args.insert(child.args.begin(), tool);
    child.args.insert(child.args.begin(), prefix.begin() + 1, prefix.end());
  }
  child.datagrams = datagrams;
  return child;
}

// Recognises a lost race for the port by the tool's error text, which is there only after run has
// collected its output.
bool port_clash(const Child& tool) {
  return tool.errors.find("Address already in use") != std::string::npos;
}

// The tool holds port 8022: one instance at a time, and room for others'
// tests that bind it too.
Child measure_tool(const std::string& tool, const std::string& capture, std::size_t datagrams,
                   long limit_ms, const std::string& folder) {
  Child child;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fresh Child per attempt, so nothing from a clashing run is mixed into the next.
    child = tool_child(tool, capture, datagrams);
    if (!wait_for_tool_port()) {
      child.failure = "port 8022 stayed busy";
      return child;
    }
    if (start(child, folder)) run({&child}, limit_ms, folder);
    // Only a port clash is tried again; any other failure goes back to the caller in
    // child.failure.
    if (!port_clash(child)) return child;
    sleep_ms(3000);
  }
  return child;
}

// The tool and the reference side by side, so that both meet the same load
// from the rest of the machine. The reference starts first and the tool once
// the reference's first datagram is in: neither start-up slows the other.
std::pair<Child, Child> measure_pair(const std::string& tool, const std::string& self,
                                     const std::string& capture, std::size_t datagrams,
                                     long limit_ms, const std::string& folder,
                                     const std::vector<std::string>& prefix = {}) {
  std::pair<Child, Child> pair;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // References into `pair`, so the assignments below fill the value that is returned.
    auto& [tool_run, reference] = pair;
    tool_run = tool_child(tool, capture, datagrams, prefix);
    reference = Child();
    reference.name = "reference";
    reference.program = self;
    reference.args = {REFERENCE_FLAG, capture, "PORT"};
    // A few more, so that it still runs until the tool's last datagram.
    reference.datagrams = datagrams + datagrams / 4;
    if (!wait_for_tool_port()) {
      tool_run.failure = "port 8022 stayed busy";
      return pair;
    }
    if (!start(reference, folder)) return pair;
    // Waits at most 100 x 20 ms, about 2 s, for the first reference datagram; what is drained here
    // stays in `arrivals` and counts towards the total.
    for (int wait = 0; wait < 100 && reference.arrivals.empty(); ++wait) {
      pollfd ready{reference.receiver->native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 20) > 0) drain(*reference.receiver, reference.arrivals);
    }
    if (start(tool_run, folder)) {
      run({&tool_run, &reference}, limit_ms, folder);
    } else {
      // The tool did not start, so the running reference is stopped and reaped at once.
      run({&reference}, 0, folder);
    }
    if (!port_clash(tool_run)) return pair;
    sleep_ms(3000);
  }
  return pair;
}

// Gaps between neighbouring arrivals, sorted by what the record numbers say about them.
struct Gaps {
  std::vector<double> in_pass_ms;
  std::vector<double> pass_pause_ms;
  // Steps that neither continue a pass nor begin a new one, as after a loss or a reordering.
  std::size_t irregular = 0;
  std::size_t bad_payloads = 0;
};

Gaps split_gaps(const std::vector<Arrival>& arrivals) {
  Gaps gaps;
  for (std::size_t at = 0; at < arrivals.size(); ++at) {
    if (!arrivals[at].payload_ok) ++gaps.bad_payloads;
    if (at == 0) continue;
    const Arrival& before = arrivals[at - 1];
    const Arrival& after = arrivals[at];
    const double gap_ms = static_cast<double>(after.realtime_ns - before.realtime_ns) / NS_PER_MS;
    // From record 7 to 8 is a gap in a pass, from 59 to 0 the pause between passes, and from 7 to
    // 9 irregular. Keeping them apart stops one lost datagram from showing up as a long gap in the
    // pacing figures.
    if (after.record == before.record + 1) {
      gaps.in_pass_ms.push_back(gap_ms);
    } else if (after.record == 0) {
      gaps.pass_pause_ms.push_back(gap_ms);
    } else {
      ++gaps.irregular;
    }
  }
  return gaps;
}

struct Summary {
  // The share is a fraction from 0 to 1; main multiplies it by 100 for printing.
  double min = 0, median = 0, p99 = 0, max = 0, under_5_share = 0;
};

Summary summarise(std::vector<double> values) {
  Summary summary;
  // Without values all figures stay 0, which a target with an upper limit accepts; main therefore
  // also checks the number of datagrams.
  if (values.empty()) return summary;
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  summary.min = values.front();
  summary.max = values.back();
  summary.median =
      count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
  // Nearest rank.
  summary.p99 = values[(count * 99 + 99) / 100 - 1];
  const auto under =
      std::count_if(values.begin(), values.end(), [](double gap) { return gap < MIN_GAP_MS; });
  summary.under_5_share = static_cast<double>(under) / static_cast<double>(count);
  return summary;
}

double cpu_us(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double first_datagram_ms(const Child& child) {
  // -1 stands for no datagram at all, so a caller testing an upper limit must also test for >= 0.
  if (child.arrivals.empty()) return -1;
  return static_cast<double>(child.arrivals.front().realtime_ns - child.start_ns) / NS_PER_MS;
}

// Increased by verdict alone and printed at the end of either mode.
int misses = 0;

// Counts a miss as well as naming the result, so it must be called once per target.
const char* verdict(bool holds) {
  if (!holds) ++misses;
  return holds ? "PASS" : "MISS";
}

void print_child(const char* label, const Child& child) {
  const Gaps gaps = split_gaps(child.arrivals);
  const Summary in_pass = summarise(gaps.in_pass_ms);
  std::printf(
      "%s: %zu datagrams; %zu gaps in a pass: min %.3f, median %.3f, p99 %.3f, max %.3f ms;\n"
      "  %zu pass pauses, %zu irregular gaps, %zu bad payloads; first datagram %.3f ms after "
      "start\n",
      label, child.arrivals.size(), gaps.in_pass_ms.size(), in_pass.min, in_pass.median,
      in_pass.p99, in_pass.max, gaps.pass_pause_ms.size(), gaps.irregular, gaps.bad_payloads,
      first_datagram_ms(child));
  std::printf(
      "  cpu %.0f us (user %.3f s, sys %.3f s); ru_maxrss %ld KiB; VmHWM %ld KiB (at stop: "
      "%ld KiB anonymous, %ld KiB file-backed);\n"
      "  %ld thread(s); %ld voluntary, %ld involuntary context switches; timer slack %ld ns\n",
      cpu_us(child.usage),
      static_cast<double>(child.usage.ru_utime.tv_sec) +
          static_cast<double>(child.usage.ru_utime.tv_usec) / 1e6,
      static_cast<double>(child.usage.ru_stime.tv_sec) +
          static_cast<double>(child.usage.ru_stime.tv_usec) / 1e6,
      child.usage.ru_maxrss, child.vm_hwm_kib, child.rss_anon_kib, child.rss_file_kib,
      child.threads, child.voluntary_switches, child.involuntary_switches, child.timer_slack_ns);
  if (!child.failure.empty()) std::printf("  FAILED: %s\n", child.failure.c_str());
}

// Figures with `decimals` places; the ratio only where it means something.
void print_row(const char* figure, double tool, double reference, int decimals, const char* target,
               const char* result) {
  std::printf("%-36s %10.*f %10.*f ", figure, decimals, tool, decimals, reference);
  // A reference of 0, or a figure of -1 for something not measured, leaves the column blank
  // instead of showing a meaningless quotient.
  if (reference > 0 && tool >= 0) {
    std::printf("%7.3f", tool / reference);
  } else {
    std::printf("%7s", "");
  }
  std::printf("  %-26s %s\n", target, result);
}

void print_tool_row(const char* figure, double tool, int decimals, const char* target,
                    const char* result) {
  std::printf("%-36s %10.*f %10s %7s  %-26s %s\n", figure, decimals, tool, "", "", target, result);
}

// Takes a copy to sort; gives 0 for no values.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  return count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

// In-pass gap figures of each run of one kind.
struct LoadColumn {
  std::vector<Summary> runs;
  bool failed = false;

  void add(const Child& child) {
    runs.push_back(summarise(split_gaps(child.arrivals).in_pass_ms));
    // Stays set once any run of the column has failed.
    failed = failed || !child.failure.empty();
  }
  // Applies one Summary field, chosen by member pointer, across the runs: p99 values of 6.1, 6.4
  // and 6.2 give 6.2, so one disturbed round does not decide the result.
  double median(double Summary::*figure) const {
    std::vector<double> values;
    for (const Summary& run : runs) values.push_back(run.*figure);
    return median_of(values);
  }
};

void print_load_run(const char* label, const Child& child) {
  const Summary gaps = summarise(split_gaps(child.arrivals).in_pass_ms);
  std::printf("  %-28s %5zu datagrams; gap median %.3f, p99 %.3f, max %.3f ms%s%s\n", label,
              child.arrivals.size(), gaps.median, gaps.p99, gaps.max,
              child.failure.empty() ? "" : "; FAILED: ", child.failure.c_str());
}

// Every core busy with processes of its own, stopped before printing: the
// tool started normally and under chrt -f, each beside the reference.
int run_under_load(const std::string& tool, const std::string& self, const std::string& folder) {
  const std::string capture = folder + "/load.pcap";
  if (!write_capture(capture, LOAD_RECORDS)) {
    std::fprintf(stderr, "pacing_bench: cannot write the capture in %s\n", folder.c_str());
    return 1;
  }
  // Settled before the load starts; an empty prefix drops the real-time half of the comparison.
  const std::vector<std::string> realtime = qps::bench::realtime_prefix(REALTIME_PRIORITY);
  const std::string realtime_label = "chrt -f " + std::to_string(REALTIME_PRIORITY);
  std::printf("pacing_bench under load: tool %s\n", tool.c_str());
  if (realtime.empty()) {
    std::printf("real-time scheduling not permitted here (or no chrt): normal start only\n");
  }
  LoadColumn normal, normal_reference, fifo, fifo_reference;
  {
    // The busy processes live as long as this block; its end kills and reaps them.
    const qps::bench::CpuLoad load;
    std::printf("%zu busy processes, pids", load.pids().size());
    for (const pid_t pid : load.pids()) std::printf(" %d", static_cast<int>(pid));
    std::printf("; %d rounds of %zu datagrams each:\n", LOAD_ROUNDS, LOAD_DATAGRAMS);
    for (int round = 0; round < LOAD_ROUNDS; ++round) {
      // 1650 datagrams at 6 ms take about 10 s, so the 30 s limit leaves room for delays under
      // load.
      const auto [tool_run, reference] =
          measure_pair(tool, self, capture, LOAD_DATAGRAMS, 30000, folder);
      print_load_run("tool, started normally", tool_run);
      print_load_run("reference, alongside", reference);
      normal.add(tool_run);
      normal_reference.add(reference);
      // The two fifo columns then stay empty, and the table prints blanks for them.
      if (realtime.empty()) continue;
      const auto [fifo_run, fifo_beside] =
          measure_pair(tool, self, capture, LOAD_DATAGRAMS, 30000, folder, realtime);
      print_load_run(("tool, " + realtime_label).c_str(), fifo_run);
      print_load_run("reference, alongside", fifo_beside);
      fifo.add(fifo_run);
      fifo_reference.add(fifo_beside);
    }
  }
  std::filesystem::remove(capture);

  std::printf(
      "\nThe tool started normally, then under %s, each beside its own run of the\n"
      "reference; medians of the %d rounds; gaps within a pass, from kernel receive\n"
      "timestamps.\n",
      realtime_label.c_str(), LOAD_ROUNDS);
  std::printf("%-20s %10s %10s %10s %10s  %-22s %s\n", "figure", "normal", "reference",
              realtime.empty() ? "" : realtime_label.c_str(), realtime.empty() ? "" : "reference",
              "target", "result");
  const auto row = [&](const char* figure, double Summary::*field, const char* target,
                       const char* result) {
    std::printf("%-20s %10.3f %10.3f ", figure, normal.median(field),
                normal_reference.median(field));
    if (realtime.empty()) {
      std::printf("%10s %10s ", "", "");
    } else {
      std::printf("%10.3f %10.3f ", fifo.median(field), fifo_reference.median(field));
    }
    std::printf(" %-22s %s\n", target, result);
  };
  row("gap median (ms)", &Summary::median, "", "");
  if (realtime.empty()) {
    // No verdict call here: a check that could not run is not counted as a miss.
    row("gap p99 (ms)", &Summary::p99, "<= 6.3 under chrt", "NOT RUN");
  } else {
    row("gap p99 (ms)", &Summary::p99, "<= 6.3 under chrt",
        verdict(fifo.median(&Summary::p99) <= P99_GAP_MS));
  }
  row("gap maximum (ms)", &Summary::max, "(reported)", "");
  const bool failed =
      normal.failed || normal_reference.failed || fifo.failed || fifo_reference.failed;
  std::printf("%d target(s) missed%s\n", misses, failed ? "; a run FAILED" : "");
  // A missed target is only printed; the exit status reports runs that failed.
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, since measure_pair starts this same program with the flag, a
  // capture and a port.
  if (argc == 4 && std::strcmp(argv[1], REFERENCE_FLAG) == 0) {
    return run_reference_sender(argv[2], argv[3]);
  }
  const bool under_load = argc > 1 && std::strcmp(argv[1], UNDER_LOAD_FLAG) == 0;
  // Drops the flag so that the optional TOOL is argv[1] in both modes.
  if (under_load) {
    --argc;
    ++argv;
  }
  const std::string tool = argc > 1 ? argv[1] : qps::testing::tool_binary();
  std::error_code error;
  // The full path of this program, needed to start it again as the reference because execv does
  // not search PATH.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error);
  const char* temp = std::getenv("TMPDIR");
  std::string folder = std::string(temp != nullptr ? temp : "/tmp") + "/pacing_bench.XXXXXX";
  // mkdtemp replaces the X's in the string itself, so `folder` then holds the real name.
  if (::mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "pacing_bench: no temporary folder in %s\n", folder.c_str());
    return 1;
  }
  if (under_load) {
    const int status = run_under_load(tool, self, folder);
    std::filesystem::remove_all(folder, error);
    return status;
  }
  const std::string small = folder + "/small.pcap";
  const std::string passes = folder + "/passes.pcap";
  const std::string large = folder + "/large.pcap";

  std::printf("pacing_bench: tool %s\n", tool.c_str());
  const std::int64_t written_from = now_ns(CLOCK_MONOTONIC);
  if (!write_capture(small, SMALL_RECORDS) || !write_capture(passes, PASSES_RECORDS) ||
      !write_capture(large, LARGE_RECORDS)) {
    std::fprintf(stderr, "pacing_bench: cannot write the captures in %s\n", folder.c_str());
    std::filesystem::remove_all(folder, error);
    return 1;
  }
  std::printf("captures of %u-byte records (%zu-byte datagrams), written in %.1f s:\n",
              RECORD_CAPLEN, PAYLOAD_LEN,
              static_cast<double>(now_ns(CLOCK_MONOTONIC) - written_from) / (1000.0 * NS_PER_MS));
  for (const auto& [path, records] :
       {std::pair{small, SMALL_RECORDS}, std::pair{passes, PASSES_RECORDS},
        std::pair{large, LARGE_RECORDS}}) {
    std::printf("  %-12s %8u records, %11ju bytes\n",
                std::filesystem::path(path).filename().c_str(), records,
                static_cast<std::uintmax_t>(std::filesystem::file_size(path, error)));
  }
  // Measured after the captures are written, so that it includes the memory this process has by
  // then and hands on to its children.
  const long floor_kib = qps::bench::fork_floor_kib();
  std::printf("a bare fork of this bench has ru_maxrss %ld KiB: no child's can read lower\n\n",
              floor_kib);

  // 500 datagrams at 6 ms take about 3 s of the 8 s allowed.
  const auto [tool_large, reference] = measure_pair(tool, self, large, 500, 8000, folder);
  // 250 datagrams from 100 records run into the third pass, so this run includes two pass pauses.
  const Child tool_small = measure_tool(tool, small, 250, 6000, folder);
  // 3 x 60 + 1 = 181: the extra datagram opens the fourth pass and so closes the third pause,
  // which could not be measured without it.
  const Child tool_passes = measure_tool(tool, passes, 3 * PASSES_RECORDS + 1, 6000, folder);
  // The captures and output files can go now: what is printed below was already read into the
  // Child values.
  std::filesystem::remove_all(folder, error);

  print_child("tool, 1 GiB capture", tool_large);
  print_child("reference, 1 GiB capture, alongside", reference);
  print_child("tool, 100 KiB capture", tool_small);
  print_child("tool, 60-record capture", tool_passes);
  std::printf("  standard output:");
  // Newlines become blanks to keep the tool's output on one line.
  for (char c : tool_passes.output) std::putchar(c == '\n' ? ' ' : c);
  std::printf("\n\n");

  const Summary tool_gaps = summarise(split_gaps(tool_large.arrivals).in_pass_ms);
  const Summary reference_gaps = summarise(split_gaps(reference.arrivals).in_pass_ms);
  const std::vector<double> pauses = split_gaps(tool_passes.arrivals).pass_pause_ms;
  const double tool_cpu =
      cpu_us(tool_large.usage) / static_cast<double>(tool_large.arrivals.size());
  const double reference_cpu =
      cpu_us(reference.usage) / static_cast<double>(reference.arrivals.size());
  const double tool_first = first_datagram_ms(tool_large);

  std::printf(
      "The tool pauses 5 ms after each datagram and the pause ends on the next whole\n"
      "millisecond of its clock, so its cadence is 6 ms. The reference sleeps 5 ms\n"
      "relative, so its cadence is 5 ms plus its own overhead and timer slack: its\n"
      "absolute gaps are lower by design, and jitter (p99 above median) is the fair\n"
      "comparison. Gaps are within a pass, on the 1 GiB capture, tool and reference\n"
      "running side by side, from kernel receive timestamps.\n\n");
  std::printf("%-36s %10s %10s %7s  %-26s %s\n", "figure", "tool", "reference", "ratio", "target",
              "result");
  std::printf("%-36s %10zu %10zu %7s  %-26s %s\n", "datagrams received", tool_large.arrivals.size(),
              reference.arrivals.size(), "", ">= 400 each",
              verdict(tool_large.arrivals.size() >= 400 && reference.arrivals.size() >= 400));
  print_row("gap minimum (ms)", tool_gaps.min, reference_gaps.min, 3, ">= 5: no gap under 5 ms",
            verdict(tool_gaps.min >= MIN_GAP_MS));
  print_row("share of gaps under 5 ms (%)", 100 * tool_gaps.under_5_share,
            100 * reference_gaps.under_5_share, 1, "0", verdict(tool_gaps.under_5_share == 0));
  print_row("gap median (ms)", tool_gaps.median, reference_gaps.median, 3, "6.00 +/- 0.02",
            verdict(std::abs(tool_gaps.median - MEDIAN_GAP_MS) <= MEDIAN_TOLERANCE_MS));
  print_row("gap p99 (ms)", tool_gaps.p99, reference_gaps.p99, 3, "<= 6.3",
            verdict(tool_gaps.p99 <= P99_GAP_MS));
  print_row(
      "gap p99 above median (ms)", tool_gaps.p99 - tool_gaps.median,
      reference_gaps.p99 - reference_gaps.median, 3, "<= reference's",
      verdict(tool_gaps.p99 - tool_gaps.median <= reference_gaps.p99 - reference_gaps.median));
  print_row("gap maximum (ms)", tool_gaps.max, reference_gaps.max, 3, "(reported)", "");
  // Each pause gets its own row and verdict, so one run can add several misses.
  for (const double pause : pauses) {
    print_tool_row("pause between passes (ms)", pause, 3, ">= 505",
                   verdict(pause >= PASS_PAUSE_MS));
  }
  // With no pauses the loop above prints nothing and misses nothing; this row makes too few of
  // them a miss.
  if (pauses.size() < 2) {
    print_tool_row("pauses between passes measured", static_cast<double>(pauses.size()), 0, ">= 2",
                   verdict(false));
  }
  print_row("CPU per datagram (us)", tool_cpu, reference_cpu, 2, "<= 1.1 x reference",
            verdict(tool_cpu <= CPU_RATIO * reference_cpu));
  print_row("ru_maxrss, 1 GiB capture (KiB)", static_cast<double>(tool_large.usage.ru_maxrss),
            static_cast<double>(reference.usage.ru_maxrss), 0, "<= 2560 (2.5 MiB)",
            verdict(tool_large.usage.ru_maxrss <= RSS_LIMIT_KIB));
  print_tool_row("ru_maxrss, 100 KiB capture (KiB)",
                 static_cast<double>(tool_small.usage.ru_maxrss), 0, "<= 2560 (2.5 MiB)",
                 verdict(tool_small.usage.ru_maxrss <= RSS_LIMIT_KIB));
  const long maxrss_difference = tool_large.usage.ru_maxrss - tool_small.usage.ru_maxrss;
  print_tool_row("ru_maxrss, 1 GiB less 100 KiB (KiB)", static_cast<double>(maxrss_difference), 0,
                 "(reported)", "");
  print_row("VmHWM, 1 GiB capture (KiB)", static_cast<double>(tool_large.vm_hwm_kib),
            static_cast<double>(reference.vm_hwm_kib), 0, "<= 2560 (2.5 MiB)",
            verdict(tool_large.vm_hwm_kib <= RSS_LIMIT_KIB));
  print_tool_row("VmHWM, 100 KiB capture (KiB)", static_cast<double>(tool_small.vm_hwm_kib), 0,
                 "<= 2560 (2.5 MiB)", verdict(tool_small.vm_hwm_kib <= RSS_LIMIT_KIB));
  const long hwm_difference = tool_large.vm_hwm_kib - tool_small.vm_hwm_kib;
  print_tool_row("VmHWM, 1 GiB less 100 KiB (KiB)", static_cast<double>(hwm_difference), 0,
                 "(reported)", "");
  // What the tool itself holds (heap, stack, the reader's buffer) is its
  // anonymous memory; the file-backed rest is pages of the binary and libc,
  // which vary by a few dozen pages with the code paths a run happens to
  // touch, not with the size of the capture.
  const long anon_difference = tool_large.rss_anon_kib - tool_small.rss_anon_kib;
  print_tool_row("own memory, 1 GiB less 100 KiB (KiB)", static_cast<double>(anon_difference), 0,
                 "within +/- 64: the same", verdict(std::abs(anon_difference) <= RSS_SAME_KIB));
  // The >= 0 test rejects the -1 that stands for no datagram.
  print_row("start to first datagram (ms)", tool_first, first_datagram_ms(reference), 3,
            "<= 10 (tool)", verdict(tool_first >= 0 && tool_first <= FIRST_DATAGRAM_MS));
  // One start-up is one sample; the other two runs show how much it varies.
  const double worst_first =
      std::max({tool_first, first_datagram_ms(tool_small), first_datagram_ms(tool_passes)});
  print_tool_row("start to first, worst of 3 runs (ms)", worst_first, 3, "<= 10",
                 verdict(worst_first >= 0 && worst_first <= FIRST_DATAGRAM_MS));
  std::printf(
      "\nStart is CLOCK_REALTIME just before fork, the first datagram its kernel receive\n"
      "timestamp (CLOCK_REALTIME too). CPU is user + sys from wait4 over the whole run,\n"
      "start-up included, over the datagrams received. ru_maxrss comes from wait4; VmHWM\n"
      "from /proc just before SIGTERM.\n");
  // As under load, the exit status follows failed runs only; missed targets appear in the count.
  const bool failed = !tool_large.failure.empty() || !reference.failure.empty() ||
                      !tool_small.failure.empty() || !tool_passes.failure.empty();
  std::printf("%d target(s) missed%s\n", misses, failed ? "; a run FAILED" : "");
  return failed ? 1 : 0;
}
