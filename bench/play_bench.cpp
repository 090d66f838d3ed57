// Measures the built player on loopback against the machine's own timer
// floor: the wake-up latency of an absolute clock_nanosleep with the timer
// slack at 1 ns, taken before every run on that run's schedule and again
// during it, between the player's sends. For three shows it makes (a 60 Hz
// show of 300-byte datagrams, a 1 kHz stream of 100-byte ones, three 240 Hz
// streams with up to 400 µs of jitter, to three ports), three runs each:
// the lateness of every arrival by its kernel receive time against the
// schedule, its p99 beside both floors' and beside a bare sender's (the
// floor's loop with a sendmmsg, on the same schedule), the player's own
// figures, its CPU time per datagram beside the tool's and the bare
// sender's, and its peak resident memory.
// Then one show of 16 streams played to one destination and to 16 (4
// multicast groups and 12 ports, in a network namespace of its own when run
// as root), two players started by one --at, the drift of the last datagram
// against the first, and the --top-speed rate for 1 KiB datagrams. Prints
// every figure beside its goal; never run by CI.
//
//   play_bench [PLAYER [TOOL]]   default: the programs built with it
//   play_bench --drift ...       adds the 10-minute drift run at 1 kHz
//                                (also QPS_BENCH_DRIFT=1)
//   play_bench --realtime ...    runs the bench, the floor's probe and the
//                                players under SCHED_FIFO 10, as the unit
//                                runs the player, so that other work on
//                                the machine decides less

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "programs.hpp"
#include "support/frame_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace {

using qps::UniqueFd;
using qps::testing::TempDir;
using qps::testing::UdpReceiver;

constexpr std::int64_t NS_PER_US = 1000;
constexpr std::int64_t NS_PER_S = 1'000'000'000;
constexpr int RUNS = 3;
constexpr int FLOOR_SAMPLES = 1000;
// The length of a run; QPS_BENCH_SECONDS sets another, for a quick look.
const std::int64_t RUN_SECONDS = [] {
  const char* seconds = std::getenv("QPS_BENCH_SECONDS");
  return seconds != nullptr && std::atoi(seconds) > 0 ? std::int64_t{std::atoi(seconds)} : 10;
}();
constexpr std::int64_t DRIFT_SECONDS = 600;
constexpr std::size_t TOP_SPEED_DATAGRAMS = 200'000;
constexpr std::size_t TOP_SPEED_PAYLOAD = 1024;
constexpr std::size_t TOOL_DATAGRAMS = 500;
constexpr std::size_t STREAMS = 16;
constexpr std::size_t GROUPS = 4;
constexpr std::uint16_t GROUP_PORT = 5568;
constexpr int AT_ROUNDS = 5;
// How often the receiving sockets are drained (see drain_until()).
constexpr std::int64_t DRAIN_EVERY = 20'000'000;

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

// How late an absolute clock_nanosleep with minimum slack wakes at `target`.
std::int64_t wake_at(std::int64_t target) {
  const timespec wake{static_cast<time_t>(target / NS_PER_S), static_cast<long>(target % NS_PER_S)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  return now_ns(CLOCK_MONOTONIC) - target;
}

// The floor: how late such a sleep wakes, `samples` sleeps of 1 ms.
Spread probe_floor(int samples) {
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<std::int64_t> late;
  late.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) late.push_back(wake_at(now_ns(CLOCK_MONOTONIC) + 1'000'000));
  return spread_of(late);
}

// One datagram of a show: when it was captured, from the show's start, and
// where it went.
struct Planned {
  std::int64_t at_ns = 0;
  std::string destination = "127.0.0.1";
  std::uint16_t port = 9763;
};

// `count` datagrams `gap_ns` apart, to one destination.
std::vector<Planned> steady(std::size_t count, std::int64_t gap_ns) {
  std::vector<Planned> show(count);
  for (std::size_t i = 0; i < count; ++i) show[i].at_ns = static_cast<std::int64_t>(i) * gap_ns;
  return show;
}

// Datagram `number` of a show: `size` bytes, the number in its first 4.
std::string numbered_payload(std::size_t number, std::size_t size) {
  std::string payload(size, 'x');
  std::memcpy(payload.data(), &number, 4);
  return payload;
}

// A capture of `show`, `size`-byte datagrams each numbered in its first 4
// bytes, on link type NULL with the 32 bytes of headers the tool cuts, so
// that the tool replays it too.
std::string make_capture(const TempDir& dir, const std::string& name,
                         const std::vector<Planned>& show, std::size_t size) {
  std::vector<qps::testing::CapturedFrame> frames;
  frames.reserve(show.size());
  for (std::size_t i = 0; i < show.size(); ++i) {
    const std::string payload = numbered_payload(i, size);
    qps::testing::CapturedFrame frame;
    frame.frame = qps::testing::bsd_loopback(
        2, false,
        qps::testing::ipv4({.destination = show[i].destination},
                           qps::testing::udp(8022, show[i].port, qps::testing::bytes_of(payload))));
    frame.seconds = static_cast<std::uint32_t>(1'700'000'000 + show[i].at_ns / NS_PER_S);
    frame.fraction = static_cast<std::uint32_t>(show[i].at_ns % NS_PER_S);
    frames.push_back(std::move(frame));
  }
  return dir.write(name, qps::testing::pcap_file(0, frames, true)).string();
}

// The floor on a show's own schedule: a bare loop that sleeps to each of
// its datagrams' times, as long as a run, so that the machine's stalls and
// its slower wake-ups from longer sleeps weigh on both alike.
Spread floor_on(const std::vector<Planned>& show) {
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<std::int64_t> late;
  late.reserve(show.size());
  const std::int64_t anchor = now_ns(CLOCK_MONOTONIC) + 1'000'000;
  for (const Planned& planned : show) late.push_back(wake_at(anchor + planned.at_ns));
  return spread_of(late);
}

// The floor taken alongside a run, in the same stretch of the machine's
// life: a thread of the bench's that sleeps to the middle of every gap of
// 1 ms or more between the show's datagrams, counted from the first one's
// arrival, so that it meets the stalls the player meets without waking
// with it. A floor taken before the run meets the stalls of other seconds:
// on a shared host they differ from run to run by more than the goal.
class FloorAlongside {
 public:
  explicit FloorAlongside(const std::vector<Planned>& show) {
    for (std::size_t i = 1; i < show.size(); ++i) {
      if (show[i].at_ns - show[i - 1].at_ns >= 1'000'000)
        middles_.push_back((show[i - 1].at_ns + show[i].at_ns) / 2);
    }
    late_.reserve(middles_.size());
  }
  FloorAlongside(const FloorAlongside&) = delete;
  FloorAlongside& operator=(const FloorAlongside&) = delete;
  ~FloorAlongside() { (void)finish(); }

  // Starts sleeping to the middles from `anchor`, the show's start on
  // CLOCK_MONOTONIC.
  void start(std::int64_t anchor) {
    thread_ = std::thread([this, anchor] {
      (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      for (const std::int64_t middle : middles_) {
        if (stop_.load(std::memory_order_relaxed)) return;
        const std::int64_t target = anchor + middle;
        if (target > now_ns(CLOCK_MONOTONIC)) late_.push_back(wake_at(target));
      }
    });
  }
  // Its spread once the run is over; ends it early if the run ended early.
  Spread finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return spread_of(late_);
  }

 private:
  std::vector<std::int64_t> middles_;
  std::vector<std::int64_t> late_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Receives by draining, not by waiting: every DRAIN_EVERY, `take_all()`
// reads what has come and says whether anything had; until `done()`, or 5 s
// with nothing. A receiver woken by each datagram is woken by the sender's
// own send, on this machine's other processor, and on a virtual machine
// that wake-up can cost the sender's processor a slice of the host's time.
// The kernel stamps each arrival, so draining late changes no figure.
template <typename Done, typename TakeAll>
void drain_until(Done done, TakeAll take_all) {
  std::int64_t last_came = now_ns(CLOCK_MONOTONIC);
  while (!done() && now_ns(CLOCK_MONOTONIC) - last_came < 5 * NS_PER_S) {
    (void)wake_at(now_ns(CLOCK_MONOTONIC) + DRAIN_EVERY);
    if (take_all()) last_came = now_ns(CLOCK_MONOTONIC);
  }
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
  if (!errors_path.empty()) ended.errors = qps::testing::read_file(errors_path);
  return ended;
}

double cpu_us(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The player's own figures from its summary: the schedule's shifts and
// the lateness line, or what it wrote instead.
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

// A UDP socket on an address of this machine or a group it joins, stamping
// each datagram with the kernel's receive time (CLOCK_REALTIME).
class StampedSocket {
 public:
  StampedSocket(const std::string& address, std::uint16_t port, bool group) {
    socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    const int size = 8 << 20;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return;
    if (group) {
      ip_mreqn join{};
      join.imr_multiaddr = bound.sin_addr;
      join.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
      if (::setsockopt(socket_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return;
      }
    }
    socklen_t length = sizeof bound;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    ready_ = true;
  }
  bool ready() const { return ready_; }
  int fd() const { return socket_.get(); }
  std::uint16_t port() const { return port_; }

  // The datagram waiting: its number and kernel time; nullopt for none.
  std::optional<std::pair<std::uint32_t, std::int64_t>> take() {
    std::array<char, 65536> buffer{};
    alignas(cmsghdr) std::array<char, 256> control{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t size = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
    if (size < 4) return std::nullopt;
    std::uint32_t number = 0;
    std::memcpy(&number, buffer.data(), 4);
    std::int64_t stamp = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_TIMESTAMPING) {
        std::array<timespec, 3> stamps{};
        std::memcpy(stamps.data(), CMSG_DATA(header), sizeof stamps);
        stamp = static_cast<std::int64_t>(stamps[0].tv_sec) * NS_PER_S + stamps[0].tv_nsec;
      }
    }
    return std::pair{number, stamp};
  }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// A process's peak resident memory in KiB (VmHWM), or 0 once it is gone.
long peak_kib(const std::string& status_path) {
  const std::string status = qps::testing::read_file(status_path);
  const auto at = status.find("\nVmHWM:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 7, nullptr, 10);
}

struct PlayRun {
  bool complete = false;
  Spread lateness;
  std::int64_t first_ns = 0;  // the first datagram's arrival, wall clock
  std::int64_t drift_ns = 0;  // the last datagram's lateness less the first's
  double cpu_us_per_datagram = 0;
  long maxrss_kib = 0;  // the player's VmHWM
  std::string own;
};

// Receives what the sender `pid` sends of `show` on `sockets` and times
// each arrival against the schedule; starts `alongside`, if given, at the
// first arrival. `errors`: where the sender writes its summary, if it does.
PlayRun time_arrivals(pid_t pid, const std::string& errors, const std::vector<Planned>& show,
                      const std::vector<StampedSocket*>& sockets, FloorAlongside* alongside) {
  PlayRun run;
  if (pid < 0) return run;
  // Arrival less capture offset: the schedule's anchor plus the lateness.
  std::vector<std::int64_t> placed(show.size(), 0);
  std::vector<bool> came(show.size(), false);
  std::size_t got = 0;
  // The player's own peak, from the kernel's high-water mark while it runs:
  // ru_maxrss would count the copy of this bench that fork gave it. Looked
  // at once a datagram has come, so after the exec.
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  std::int64_t next_look = 0;
  const auto look = [&run, &status_path] {
    run.maxrss_kib = std::max(run.maxrss_kib, peak_kib(status_path));
  };
  // One arrival, placed against the schedule; the first starts the floor
  // alongside. The stamp is on the wall clock, the floor sleeps on the other.
  const auto arrived = [&](std::uint32_t number, std::int64_t stamp) {
    if (number >= show.size() || came[number]) return;
    came[number] = true;
    placed[number] = stamp - show[number].at_ns;
    if (got++ == 0 && alongside != nullptr) {
      const std::int64_t offset = now_ns(CLOCK_REALTIME) - now_ns(CLOCK_MONOTONIC);
      alongside->start(stamp - offset - show[number].at_ns);
    }
  };
  drain_until([&] { return got == show.size(); },
              [&] {
                if (got > 0 && now_ns(CLOCK_MONOTONIC) >= next_look) {
                  look();
                  next_look = now_ns(CLOCK_MONOTONIC) + 100'000'000;
                }
                bool any = false;
                for (StampedSocket* socket : sockets) {
                  while (auto datagram = socket->take()) {
                    any = true;
                    arrived(datagram->first, datagram->second);
                  }
                }
                return any;
              });
  look();
  const Ended ended = wait_for(pid, errors);
  run.own = summary_line(ended.errors);
  if (got != show.size()) return run;
  run.complete = true;
  // The best-placed datagram went the machine's least after its due time:
  // the others' lateness counts from it.
  const std::int64_t anchor = *std::min_element(placed.begin(), placed.end());
  std::vector<std::int64_t> late;
  late.reserve(show.size());
  for (const std::int64_t at : placed) late.push_back(at - anchor);
  run.lateness = spread_of(late);
  run.first_ns = placed.front() + show.front().at_ns;
  run.drift_ns = placed.back() - placed.front();
  run.cpu_us_per_datagram = cpu_us(ended.usage) / static_cast<double>(show.size());
  return run;
}

// Starts the player with `args` on a capture of `show` and times it.
PlayRun play_once(const std::vector<std::string>& args, const std::vector<Planned>& show,
                  const std::vector<StampedSocket*>& sockets, const TempDir& dir,
                  const std::string& name = "play", FloorAlongside* alongside = nullptr) {
  const std::string errors = (dir.path() / (name + ".err")).string();
  return time_arrivals(qps::bench::start_quiet(args, errors), errors, show, sockets, alongside);
}

// A bare sender on `show`'s schedule, `size`-byte datagrams numbered as the
// capture's are: a child of the bench that sleeps to each datagram's time as
// the floor does, hands it to sendmmsg as the player does, and does nothing
// else. Beside it the player's own work shows apart from what a send costs
// on this machine. Everything it sends is made before the fork, so that the
// child only reads its copy.
PlayRun bare_once(const std::vector<Planned>& show, std::size_t size,
                  const std::vector<StampedSocket*>& sockets) {
  std::vector<std::string> payloads;
  std::vector<sockaddr_in> destinations;
  payloads.reserve(show.size());
  destinations.reserve(show.size());
  for (std::size_t i = 0; i < show.size(); ++i) {
    payloads.push_back(numbered_payload(i, size));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(show[i].port);
    ::inet_pton(AF_INET, show[i].destination.c_str(), &to.sin_addr);
    destinations.push_back(to);
  }
  const UniqueFd sending(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sending.valid()) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::int64_t anchor = now_ns(CLOCK_MONOTONIC) + 20'000'000;
    for (std::size_t i = 0; i < show.size(); ++i) {
      (void)wake_at(anchor + show[i].at_ns);
      iovec vector{payloads[i].data(), payloads[i].size()};
      mmsghdr message{};
      message.msg_hdr.msg_name = &destinations[i];
      message.msg_hdr.msg_namelen = sizeof destinations[i];
      message.msg_hdr.msg_iov = &vector;
      message.msg_hdr.msg_iovlen = 1;
      (void)::sendmmsg(sending.get(), &message, 1, 0);
    }
    ::_exit(0);
  }
  return time_arrivals(pid, "", show, sockets, nullptr);
}

// The tool's CPU time per datagram on the same kind of capture, under the
// lock that the tool's tests and benchmarks share for port 8022.
std::optional<double> tool_cpu_us(const std::string& tool, const std::string& capture,
                                  const TempDir& dir) {
  UniqueFd lock(::open("/tmp/qps-8022.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return std::nullopt;
  UdpReceiver receiver;
  const std::string errors = (dir.path() / "tool.err").string();
  const pid_t pid =
      qps::bench::start_quiet({tool, "-f", capture, "-h", receiver.address()}, errors);
  if (pid < 0) return std::nullopt;
  // Drained, as the player's datagrams are: the same wake-ups charged to each.
  std::size_t got = 0;
  drain_until([&] { return got == TOOL_DATAGRAMS; },
              [&] {
                const std::size_t before = got;
                while (got < TOOL_DATAGRAMS && receiver.receive(std::chrono::milliseconds(0)))
                  ++got;
                return got != before;
              });
  ::kill(pid, SIGTERM);
  const Ended ended = wait_for(pid, errors);
  if (got < TOOL_DATAGRAMS) return std::nullopt;
  return cpu_us(ended.usage) / static_cast<double>(got);
}

void print_spread(const char* what, const Spread& spread) {
  std::printf("  %-34s median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, spread.median,
              spread.p99, spread.max);
}

// The median of `values`.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A network namespace of the bench's own, with loopback up and multicast
// routed over it, that this process stands in while it lives.
class OwnNamespace {
 public:
  OwnNamespace() {
    if (::geteuid() != 0) return;
    name_ = "qps-play-bench-" + std::to_string(::getpid());
    const std::string ip = "/bin/ip";
    const auto run = [&ip](const std::string& args) {
      return std::system((ip + " " + args + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!run("netns add " + name_)) return;
    home_.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    const UniqueFd there(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (run("-n " + name_ + " link set lo up") &&
        run("-n " + name_ + " link set lo multicast on") &&
        run("-n " + name_ + " route add 224.0.0.0/4 dev lo") && home_.valid() && there.valid() &&
        ::setns(there.get(), CLONE_NEWNET) == 0) {
      inside_ = true;
    }
  }
  OwnNamespace(const OwnNamespace&) = delete;
  OwnNamespace& operator=(const OwnNamespace&) = delete;
  ~OwnNamespace() {
    if (inside_) (void)::setns(home_.get(), CLONE_NEWNET);
    if (!name_.empty())
      (void)std::system(("/bin/ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool inside() const { return inside_; }

 private:
  std::string name_;
  UniqueFd home_;
  bool inside_ = false;
};

// One show of 16 streams, played to one destination and to 16: the
// lateness and processor time each way.
void one_against_many(const std::string& player, const TempDir& dir) {
  OwnNamespace own;
  const bool groups = own.inside();
  std::printf("\n16 streams of 60 Hz, 100 bytes, to 1 destination and to 16 (%s), %d runs:\n",
              groups ? "4 multicast groups and 12 ports, in a namespace of its own"
                     : "16 ports: multicast only as root, in a namespace",
              RUNS);
  std::vector<std::unique_ptr<StampedSocket>> sockets;
  for (std::size_t s = 0; s < STREAMS; ++s) {
    const bool group = groups && s < GROUPS;
    const std::string address =
        group ? "239.255.0." + std::to_string(s + 1) : std::string("127.0.0.1");
    sockets.push_back(std::make_unique<StampedSocket>(address, group ? GROUP_PORT : 0, group));
    if (!sockets.back()->ready()) {
      std::printf("  FAILED: no socket for stream %zu\n", s);
      return;
    }
  }
  const std::int64_t gap = NS_PER_S / 60 / static_cast<std::int64_t>(STREAMS);
  const auto count = static_cast<std::size_t>(RUN_SECONDS * NS_PER_S / gap);
  std::vector<Planned> show = steady(count, gap);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t s = i % STREAMS;
    const bool group = groups && s < GROUPS;
    show[i].destination = group ? "239.255.0." + std::to_string(s + 1) : std::string("127.0.0.1");
    show[i].port = sockets[s]->port();
  }
  const std::string capture = make_capture(dir, "streams.pcap", show, 100);
  // All to the first stream's socket, the same show.
  std::vector<Planned> one = show;
  for (Planned& planned : one) {
    planned.destination = "127.0.0.1";
    planned.port = sockets[GROUPS]->port();
  }
  std::vector<double> p99_one, p99_many, cpu_one, cpu_many;
  for (int i = 1; i <= RUNS; ++i) {
    const Spread floor = floor_on(show);
    const PlayRun single = play_once(
        {player, "-r", capture, "-d", "127.0.0.1:" + std::to_string(sockets[GROUPS]->port())}, one,
        {sockets[GROUPS].get()}, dir);
    std::vector<StampedSocket*> all;
    all.reserve(sockets.size());
    for (auto& socket : sockets) all.push_back(socket.get());
    std::vector<std::string> args = {player, "-r", capture, "--keep-destinations"};
    if (groups) args.insert(args.end(), {"--interface", "lo"});
    const PlayRun many = play_once(args, show, all, dir);
    if (!single.complete || !many.complete) {
      std::printf("  run %d: FAILED: not every datagram came (%s | %s)\n", i, single.own.c_str(),
                  many.own.c_str());
      continue;
    }
    std::printf("  run %d: floor p99 %.1f us\n", i, floor.p99);
    print_spread("1 destination", single.lateness);
    print_spread("16 destinations", many.lateness);
    std::printf("  %-34s %.2f us against %.2f us\n", "CPU per datagram, 16 against 1",
                many.cpu_us_per_datagram, single.cpu_us_per_datagram);
    p99_one.push_back(single.lateness.p99);
    p99_many.push_back(many.lateness.p99);
    cpu_one.push_back(single.cpu_us_per_datagram);
    cpu_many.push_back(many.cpu_us_per_datagram);
  }
  if (p99_one.empty()) return;
  const double p99_ratio = median_of(p99_many) / median_of(p99_one);
  const double cpu_ratio = median_of(cpu_many) / median_of(cpu_one);
  std::printf("  medians: p99 %.1f us against %.1f us (%+.0f%%, goal within 10%%): %s\n",
              median_of(p99_many), median_of(p99_one), (p99_ratio - 1) * 100,
              p99_ratio <= 1.10 ? "met" : "MISSED");
  std::printf("           CPU %.2f us against %.2f us (%+.0f%%, goal within 20%%): %s\n",
              median_of(cpu_many), median_of(cpu_one), (cpu_ratio - 1) * 100,
              cpu_ratio <= 1.20 ? "met" : "MISSED");
}

// Two players given one --at: how far apart their first datagrams came, and
// each against the time.
void two_at_once(const std::string& player, const TempDir& dir) {
  std::printf("\ntwo players, one --at, %d rounds (kernel receive times):\n", AT_ROUNDS);
  const std::vector<Planned> show = steady(5, NS_PER_S / 100);
  std::vector<double> gaps, errors;
  for (int round = 1; round <= AT_ROUNDS; ++round) {
    const Spread floor = probe_floor(FLOOR_SAMPLES);
    StampedSocket first("127.0.0.1", 0, false);
    StampedSocket second("127.0.0.1", 0, false);
    const std::int64_t at = now_ns(CLOCK_REALTIME) + 1'500'000'000;
    const std::string at_text = "@" + std::to_string(at / NS_PER_S) + "." +
                                std::to_string(NS_PER_S + at % NS_PER_S).substr(1);
    const std::string capture = make_capture(dir, "at.pcap", show, 100);
    // Both started before either plays; each times its own arrivals.
    const std::string errors_a = (dir.path() / "at-a.err").string();
    const std::string errors_b = (dir.path() / "at-b.err").string();
    const pid_t a = qps::bench::start_quiet(
        {player, "-r", capture, "-d", "127.0.0.1:" + std::to_string(first.port()), "--at", at_text},
        errors_a);
    const pid_t b =
        qps::bench::start_quiet({player, "-r", capture, "-d",
                                 "127.0.0.1:" + std::to_string(second.port()), "--at", at_text},
                                errors_b);
    std::optional<std::int64_t> came_a, came_b;
    // Whether anything came to `socket`; `came`: the first datagram's stamp.
    const auto take = [](StampedSocket& socket, std::optional<std::int64_t>& came) {
      bool any = false;
      while (auto got = socket.take()) {
        any = true;
        if (!came && got->first == 0) came = got->second;
      }
      return any;
    };
    drain_until([&] { return came_a && came_b; },
                [&] {
                  const bool to_first = take(first, came_a);
                  return take(second, came_b) || to_first;
                });
    (void)wait_for(a, errors_a);
    (void)wait_for(b, errors_b);
    if (!came_a || !came_b) {
      std::printf("  round %d: FAILED: a first datagram did not come\n", round);
      continue;
    }
    const double gap_us = static_cast<double>(std::llabs(*came_a - *came_b)) / NS_PER_US;
    const double error_a = static_cast<double>(*came_a - at) / NS_PER_US;
    const double error_b = static_cast<double>(*came_b - at) / NS_PER_US;
    std::printf(
        "  round %d: apart %.1f us; against --at %+.1f and %+.1f us; floor p99 %.1f us, goal "
        "%.1f: %s\n",
        round, gap_us, error_a, error_b, floor.p99, floor.p99 + 50,
        gap_us <= floor.p99 + 50 && std::max(error_a, error_b) <= floor.p99 + 50 ? "met"
                                                                                 : "MISSED");
    gaps.push_back(gap_us);
    errors.push_back(std::max(error_a, error_b));
  }
  if (!gaps.empty()) {
    std::printf("  medians: apart %.1f us, the later against --at %.1f us\n", median_of(gaps),
                median_of(errors));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* drift_env = std::getenv("QPS_BENCH_DRIFT");
  bool drift = drift_env != nullptr && std::string(drift_env) == "1";
  bool realtime = false;
  while (!args.empty() && (args.front() == "--drift" || args.front() == "--realtime")) {
    (args.front() == "--drift" ? drift : realtime) = true;
    args.erase(args.begin());
  }
  if (realtime) {
    // The players inherit it.
    const sched_param priority{10};
    if (::sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
      std::fprintf(stderr, "play_bench: SCHED_FIFO refused: %s\n", std::strerror(errno));
      return 1;
    }
  }
  const std::string player = !args.empty() ? args[0] : QPS_PLAY_BINARY;
  const std::string tool = args.size() > 1 ? args[1] : QPS_TOOL_BINARY;
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;

  std::printf("play_bench: %s%s\n", player.c_str(), realtime ? ", under SCHED_FIFO 10" : "");
  const Spread floor = probe_floor(3000);
  print_spread("floor (clock_nanosleep, slack 1 ns)", floor);
  std::printf("\n");

  // Three streams of 240 Hz, each datagram up to 400 µs off its beat.
  std::mt19937 random(240);
  std::vector<Planned> jittered;
  for (std::int64_t beat = 0; beat < RUN_SECONDS * 240; ++beat) {
    for (std::uint16_t stream = 0; stream < 3; ++stream) {
      Planned planned;
      planned.at_ns = beat * NS_PER_S / 240 + static_cast<std::int64_t>(random() % 400'000);
      planned.port = stream;  // a receiver's, below
      jittered.push_back(planned);
    }
  }
  std::sort(jittered.begin(), jittered.end(),
            [](const Planned& a, const Planned& b) { return a.at_ns < b.at_ns; });

  struct Show {
    const char* name;
    std::vector<Planned> datagrams;
    std::size_t size;
    std::size_t ports;
  };
  const Show shows[] = {
      {"60 Hz, 300 bytes", steady(static_cast<std::size_t>(RUN_SECONDS * 60), NS_PER_S / 60), 300,
       1},
      {"1 kHz, 100 bytes", steady(static_cast<std::size_t>(RUN_SECONDS * 1000), NS_PER_S / 1000),
       100, 1},
      {"3 streams of 240 Hz, up to 400 us of jitter, 200 bytes", jittered, 200, 3},
  };
  double worst_cpu = 0;
  for (const Show& show : shows) {
    std::vector<std::unique_ptr<StampedSocket>> sockets;
    std::vector<StampedSocket*> receiving;
    for (std::size_t i = 0; i < show.ports; ++i) {
      sockets.push_back(std::make_unique<StampedSocket>("127.0.0.1", 0, false));
      receiving.push_back(sockets.back().get());
    }
    std::vector<Planned> datagrams = show.datagrams;
    for (Planned& planned : datagrams) planned.port = sockets[planned.port % show.ports]->port();
    const std::string capture = make_capture(dir, "show.pcap", datagrams, show.size);
    std::printf("%s: %zu datagrams over %lld s, %d runs\n", show.name, datagrams.size(),
                static_cast<long long>(RUN_SECONDS), RUNS);
    for (int i = 1; i <= RUNS; ++i) {
      const Spread round_floor = floor_on(datagrams);
      const PlayRun bare = bare_once(datagrams, show.size, receiving);
      const std::vector<std::string> play =
          show.ports == 1
              ? std::vector<std::string>{player, "-r", capture, "-d",
                                         "127.0.0.1:" + std::to_string(sockets[0]->port())}
              : std::vector<std::string>{player, "-r", capture, "-d", "127.0.0.1"};
      FloorAlongside alongside(datagrams);
      const PlayRun run = play_once(play, datagrams, receiving, dir, "play", &alongside);
      const Spread floor_now = alongside.finish();
      if (!run.complete) {
        std::printf("  run %d: FAILED: not every datagram came (%s)\n", i, run.own.c_str());
        continue;
      }
      std::printf("  run %d (kernel receive times):\n", i);
      print_spread("floor, just before, its schedule", round_floor);
      print_spread("floor alongside, between its sends", floor_now);
      if (bare.complete) print_spread("bare sender, just before", bare.lateness);
      print_spread("lateness", run.lateness);
      std::printf("  %-34s %.1f us beside the floor's before %.1f us: %+.1f us\n", "p99",
                  run.lateness.p99, round_floor.p99, run.lateness.p99 - round_floor.p99);
      if (bare.complete) {
        std::printf("  %-34s %.1f us beside the bare sender's %.1f us: %+.1f us\n", "p99",
                    run.lateness.p99, bare.lateness.p99, run.lateness.p99 - bare.lateness.p99);
      }
      std::printf(
          "  %-34s %.1f us beside the floor's alongside %.1f us: %+.1f us (goal: +20 at "
          "most): %s\n",
          "p99", run.lateness.p99, floor_now.p99, run.lateness.p99 - floor_now.p99,
          run.lateness.p99 <= floor_now.p99 + 20 ? "met" : "MISSED");
      std::printf("  %-34s %s\n", "the player's own", run.own.c_str());
      std::printf(
          "  %-34s %.2f us (the bare sender's %.2f)  peak RSS (VmHWM) %ld KiB (goal 4096)\n",
          "CPU per datagram", run.cpu_us_per_datagram, bare.cpu_us_per_datagram, run.maxrss_kib);
      std::printf("  %-34s %+.1f us (goal: under 100)\n", "drift, last against first",
                  static_cast<double>(run.drift_ns) / NS_PER_US);
      worst_cpu = std::max(worst_cpu, run.cpu_us_per_datagram);
    }
  }
  const std::string tool_capture =
      make_capture(dir, "tool.pcap", steady(TOOL_DATAGRAMS * 2, NS_PER_S / 60), 300);
  if (const auto tool_us = tool_cpu_us(tool, tool_capture, dir)) {
    std::printf(
        "\nthe tool's CPU per datagram: %.2f us; the player's worst: %.2f us (goal: at "
        "most %.2f)\n",
        *tool_us, worst_cpu, 2 * *tool_us);
  } else {
    std::printf("\nthe tool's CPU per datagram: not measured (%s)\n", tool.c_str());
  }

  one_against_many(player, dir);
  two_at_once(player, dir);

  if (drift) {
    const std::int64_t gap = NS_PER_S / 1000;
    const auto count = static_cast<std::size_t>(DRIFT_SECONDS * NS_PER_S / gap);
    StampedSocket socket("127.0.0.1", 0, false);
    std::vector<Planned> datagrams = steady(count, gap);
    for (Planned& planned : datagrams) planned.port = socket.port();
    const std::string capture = make_capture(dir, "drift.pcap", datagrams, 100);
    std::printf("\ndrift: %zu datagrams at 1 kHz over %lld s\n", count,
                static_cast<long long>(DRIFT_SECONDS));
    const PlayRun run =
        play_once({player, "-r", capture, "-d", "127.0.0.1:" + std::to_string(socket.port())},
                  datagrams, {&socket}, dir);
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
      make_capture(dir, "top.pcap", steady(TOP_SPEED_DATAGRAMS, 1000), TOP_SPEED_PAYLOAD);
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
