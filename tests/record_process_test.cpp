// quarlo-capture-record as a process on loopback: what it records, how it
// stops, what it leaves on disk when it cannot go on or is killed, and
// recordings replayed by the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/unique_fd.hpp"
#include "format/capture_format.hpp"
#include "net/socket_address.hpp"
#include "support/expected_datagrams.hpp"
#include "support/frame_builder.hpp"
#include "support/loopback_sender.hpp"
#include "support/process_harness.hpp"
#include "support/replayed_capture.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_ports.hpp"
#include "support/udp_receiver.hpp"
#include "support/veth_namespaces.hpp"

namespace qps::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Deadlines for what must come; generous, for a machine busy with others.
constexpr milliseconds TIMEOUT{20000};

Launch record_launch(std::vector<std::string> args) {
  return launch_of(QPS_RECORD_BINARY, std::move(args));
}

// Payloads of distinct sizes and contents, so that a lost, reordered or
// cut datagram shows.
std::vector<std::string> payloads_of_sizes(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(sizes[i], '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) {
      payload[k] = static_cast<char>((k * 7 + i * 13) & 0xFF);
    }
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// The lines of records of `payloads` from and to 127.0.0.1.
std::vector<std::string> loopback_lines(const std::vector<std::string>& payloads,
                                        std::uint16_t source_port, std::uint16_t destination_port) {
  std::vector<std::string> lines;
  lines.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    lines.push_back(
        datagram_line("127.0.0.1", "127.0.0.1", source_port, destination_port, payload));
  }
  return lines;
}

// The first line of a summary for `recorded` datagrams of `bytes` in all.
std::string summary_start(std::size_t recorded, std::size_t bytes) {
  return "quarlo-capture-record: " + std::to_string(recorded) +
         (recorded == 1 ? " datagram" : " datagrams") + " recorded (" + std::to_string(bytes) +
         (bytes == 1 ? " byte" : " bytes") + " of payload); left out: ";
}

std::size_t total_size(const std::vector<std::string>& payloads) {
  std::size_t bytes = 0;
  for (const std::string& payload : payloads) bytes += payload.size();
  return bytes;
}

// Standard error after its first line, which says where the recorder
// listens and what it writes; the whole of it when that line is missing, so
// that what follows fails to match.
std::string after_start_line(const std::string& err) {
  const std::string start = "quarlo-capture-record: listening on ";
  const std::size_t end = err.find('\n');
  if (err.rfind(start, 0) != 0 || end == std::string::npos || err.find(", writing ") > end) {
    return "no start line: " + err;
  }
  return err.substr(end + 1);
}

// The number after `label` in `text`, or -1.
long long number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + label.size()));
}

class RecordProcess : public ::testing::Test {
 protected:
  // Starts the recorder listening on `host` (empty: every IPv4 address)
  // at a free port, and returns once it listens.
  std::unique_ptr<ToolProcess> start(const Launch& launch, const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_udp_port();
      Launch listening = launch;
      listening.args.emplace_back("-l");
      listening.args.push_back(host.empty() ? std::to_string(port_)
                                            : host + ":" + std::to_string(port_));
      auto recorder = std::make_unique<ToolProcess>(listening);
      const auto deadline = Clock::now() + TIMEOUT;
      const auto ended = [&recorder] {
        const char state = process_state(recorder->pid());
        return state == 'Z' || state == '?';
      };
      while (Clock::now() < deadline && !ended()) {
        if (listens_on(recorder->pid(), port_)) return recorder;
        std::this_thread::sleep_for(milliseconds(1));
      }
      recorder->wait(TIMEOUT);
      // Another program may have taken the port since it was free.
      if (recorder->err().find("Address already in use") == std::string::npos) {
        ADD_FAILURE() << "the recorder did not start: " << recorder->err();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port";
    return nullptr;
  }

  // Stops the process until SIGCONT, and returns once it is stopped.
  static void hold_still(ToolProcess& process) {
    process.send_signal(SIGSTOP);
    const auto deadline = Clock::now() + TIMEOUT;
    while (process_state(process.pid()) != 'T' && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  Launch recording(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-w", out_.string()});
    return record_launch(std::move(args));
  }

  // Waits until the output holds `count` records.
  bool written(std::size_t count) {
    const auto deadline = Clock::now() + TIMEOUT;
    while (Clock::now() < deadline) {
      if (prepared_capture_lines(out_).size() >= count) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // Replays the output with the tool and returns the first `count`
  // datagrams of its first pass, checking that the pass ends after them.
  std::vector<std::string> replayed(std::size_t count) {
    UdpReceiver receiver;
    Launch replay;
    replay.args = {"-f", out_.string(), "-h", receiver.address()};
    ToolProcess tool(replay);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < count; ++i) {
      auto datagram = receiver.receive(TIMEOUT);
      if (!datagram) break;
      got.push_back(datagram->payload);
    }
    EXPECT_EQ("num_blocks: " + std::to_string(count + 1), tool.read_stdout_line(TIMEOUT));
    tool.send_signal(SIGINT);
    tool.wait(TIMEOUT);
    return got;
  }

  TempDir folder_;
  fs::path out_ = folder_.path() / "show.pcap";
  std::uint16_t port_ = 0;
};

// Recorded, then replayed by the tool: exactly the datagrams sent, in order,
// from empty to the largest the replay sends.
TEST_F(RecordProcess, RecordingReplaysExactlyWhatWasSent) {
  const std::vector<std::string> payloads = payloads_of_sizes(
      {0, 1, 31, 32, 33, 100, 1000, 1472, 1473, 4096, 8972, 16384, 32768, 50000, 65487, 65488});
  auto recorder = start(recording({"--count", std::to_string(payloads.size())}));
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  for (const std::string& payload : payloads) sender.send(payload, port_);
  const Ending ending = recorder->wait(TIMEOUT);
  ASSERT_EQ(0, ending.exit_status) << recorder->err();
  const std::string summary = summary_start(payloads.size(), total_size(payloads)) +
                              "nothing; dropped by the kernel: 0\n"
                              "quarlo-capture-record: recorded over ";
  EXPECT_EQ("quarlo-capture-record: listening on 127.0.0.1:" + std::to_string(port_) +
                ", writing " + out_.string() + "\n" + summary,
            recorder->err().substr(0, recorder->err().find('\n') + 1 + summary.size()));
  EXPECT_EQ("", recorder->out());

  EXPECT_EQ(loopback_lines(payloads, sender.port(), port_), prepared_capture_lines(out_));
  EXPECT_EQ(payloads, replayed(payloads.size()));
}

// The sender's address and port and the listening port; the address the
// datagram went to, or for IPv6 what the companion writes in its place.
TEST_F(RecordProcess, RecordsCarryTheSenderAndWhereTheDatagramWent) {
  struct Case {
    const char* listen;   // empty: the port alone
    const char* send_to;  // the host part
    const char* from;     // the sender's host part
    const char* expected_source;
    const char* expected_destination;
    bool ipv6;
  };
  const Case cases[] = {
      {"", "127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"[::1]", "[::1]", "[::1]", "0.0.0.0", "0.0.0.0", true},
      // IPv4 reaches [::] as an IPv4-mapped address, which becomes IPv4.
      {"[::]", "127.0.0.3", "127.0.0.1", "127.0.0.1", "127.0.0.3", true},
  };
  const bool has_ipv6 = has_ipv6_loopback();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.listen);
    if (row.ipv6 && !has_ipv6) {
      std::cout << "no IPv6 on loopback: " << row.listen << " not tried\n";
      continue;
    }
    fs::remove(out_);
    auto recorder = start(recording({"--count", "1"}), row.listen);
    ASSERT_TRUE(recorder);
    LoopbackSender sender(row.from);
    sender.send("pose", port_, row.send_to);
    ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
    EXPECT_EQ(std::vector<std::string>{datagram_line(row.expected_source, row.expected_destination,
                                                     sender.port(), port_, "pose")},
              prepared_capture_lines(out_));
  }
}

TEST_F(RecordProcess, ForwardsEveryDatagramWhileRecordingAndGoesOnWhenRefused) {
  const std::vector<std::string> payloads =
      payloads_of_sizes({0, 1, 500, 1000, 1472, 9000, 65488, 65507});
  {
    UdpReceiver host;
    auto recorder = start(recording({"--forward", host.address()}));
    ASSERT_TRUE(recorder);
    LoopbackSender sender;
    for (const std::string& payload : payloads) sender.send(payload, port_);
    for (const std::string& payload : payloads) {
      auto forwarded = host.receive(TIMEOUT);
      ASSERT_TRUE(forwarded.has_value());
      EXPECT_EQ(payload, forwarded->payload);
    }
    recorder->send_signal(SIGTERM);
    ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
    // The last one is too large for the replay: forwarded, not recorded.
    const std::string summary =
        summary_start(payloads.size() - 1, total_size(payloads) - 65507) +
        "1 over 65488 bytes; dropped by the kernel: 0; forwards failed: 0\n";
    EXPECT_EQ("quarlo-capture-record: listening on 127.0.0.1:" + std::to_string(port_) +
                  ", forwarding to " + host.address() + ", writing " + out_.string() + "\n" +
                  summary,
              recorder->err().substr(0, recorder->err().find('\n') + 1 + summary.size()));
    EXPECT_EQ(payloads.size() - 1, prepared_capture_lines(out_).size());
  }

  // Nothing listens where it forwards to: every datagram is still recorded.
  fs::remove(out_);
  std::string gone;
  {
    const UdpReceiver closed;
    gone = closed.address();
  }
  auto recorder = start(recording({"--forward", gone}));
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  for (int i = 0; i < 20; ++i) sender.send("pose " + std::to_string(i), port_);
  ASSERT_TRUE(written(20));
  recorder->send_signal(SIGTERM);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  EXPECT_GT(number_after(recorder->err(), "forwards failed: "), 0) << recorder->err();
  EXPECT_NE(std::string::npos,
            recorder->err().find("(the last: Connection refused (os error 111))\n"))
      << recorder->err();
  EXPECT_EQ(20u, prepared_capture_lines(out_).size());
}

TEST_F(RecordProcess, CountStopsAtExactlyThatManyAndDurationAfterThatLong) {
  const std::vector<std::string> payloads = payloads_of_sizes({10, 11, 12, 13, 14});
  auto counted = start(recording({"--count", "3"}));
  ASSERT_TRUE(counted);
  LoopbackSender sender;
  for (const std::string& payload : payloads) sender.send(payload, port_);
  ASSERT_EQ(0, counted->wait(TIMEOUT).exit_status) << counted->err();
  EXPECT_EQ(std::vector<std::string>(payloads.begin(), payloads.begin() + 3), replayed(3));

  fs::remove(out_);
  const auto launched = Clock::now();
  auto timed = start(recording({"--duration", "1.5"}));
  ASSERT_TRUE(timed);
  for (const std::string& payload : payloads) sender.send(payload, port_);
  ASSERT_TRUE(sender.wait_until_delivered());
  ASSERT_EQ(0, timed->wait(TIMEOUT).exit_status) << timed->err();
  // The duration counts from when it listens, after it was started.
  EXPECT_GE(Clock::now() - launched, milliseconds(1500));
  // What reached it before the end is recorded, however late it was read.
  EXPECT_EQ(summary_start(payloads.size(), total_size(payloads)),
            after_start_line(timed->err())
                .substr(0, summary_start(payloads.size(), total_size(payloads)).size()));
  EXPECT_EQ(payloads, replayed(payloads.size()));
}

// Everything that reached it before the signal is in the output: what was
// still in memory, and what was still waiting in the socket when the
// signal came, as when it is held still.
TEST_F(RecordProcess, SigtermAndCtrlCKeepEverythingReceived) {
  const struct {
    int signal;
    bool held_still;
  } rows[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.signal) + (row.held_still ? " held still" : ""));
    fs::remove(out_);
    auto recorder = start(recording());
    ASSERT_TRUE(recorder);
    if (row.held_still) hold_still(*recorder);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 300; ++i) sizes.push_back(i * 37 % 1500);
    const std::vector<std::string> payloads = payloads_of_sizes(sizes);
    LoopbackSender sender;
    for (const std::string& payload : payloads) sender.send(payload, port_);
    ASSERT_TRUE(sender.wait_until_delivered());
    recorder->send_signal(row.signal);
    if (row.held_still) recorder->send_signal(SIGCONT);
    const Ending ending = recorder->wait(TIMEOUT);
    EXPECT_EQ(0, ending.exit_status) << recorder->err();
    const std::string summary = summary_start(payloads.size(), total_size(payloads)) +
                                "nothing; dropped by the kernel: 0\n";
    EXPECT_EQ(summary, after_start_line(recorder->err()).substr(0, summary.size()));
    EXPECT_EQ(loopback_lines(payloads, sender.port(), port_), prepared_capture_lines(out_));
  }
}

// Datagrams that never stop coming do not keep it from stopping, and
// what it says it recorded is what the file holds.
TEST_F(RecordProcess, StopsWhileDatagramsKeepComing) {
  auto recorder = start(recording());
  ASSERT_TRUE(recorder);
  std::atomic<bool> flooding = true;
  std::thread flood([this, &flooding] {
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddress to = address_of("127.0.0.1", port_);
    const std::string payload(200, 'f');
    while (flooding.load()) {
      (void)::sendto(socket.get(), payload.data(), payload.size(), 0, to.get(), to.length());
    }
  });
  // Some written: the file's size, as reading a file that grows so fast
  // might never end.
  const auto grown = [this] {
    std::error_code missing;
    const auto size = fs::file_size(out_, missing);
    return !missing && size >= 100'000;
  };
  const auto deadline = Clock::now() + TIMEOUT;
  while (!grown() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  const bool some = grown();
  recorder->send_signal(SIGTERM);
  const Ending ending = recorder->wait(TIMEOUT);
  flooding = false;
  flood.join();
  ASSERT_TRUE(some);
  EXPECT_EQ(0, ending.exit_status) << recorder->err();
  EXPECT_EQ(static_cast<long long>(prepared_capture_lines(out_).size()),
            number_after(after_start_line(recorder->err()), "quarlo-capture-record: "))
      << recorder->err();
}

// Killed at any moment, it leaves a capture the tool replays: the datagrams
// written so far, in order.
TEST_F(RecordProcess, KillLeavesACaptureTheToolReplays) {
  for (const std::size_t sent : {std::size_t{0}, std::size_t{200}}) {
    SCOPED_TRACE(sent);
    fs::remove(out_);
    auto recorder = start(recording());
    ASSERT_TRUE(recorder);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < sent; ++i) sizes.push_back(i * 101 % 3000);
    const std::vector<std::string> payloads = payloads_of_sizes(sizes);
    // The file appears, with its header, once it listens.
    const auto deadline = Clock::now() + TIMEOUT;
    while (prepared_capture_lines(out_) == std::vector<std::string>{"unreadable"} &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    LoopbackSender sender;
    for (const std::string& payload : payloads) sender.send(payload, port_);
    if (sent > 0) {
      ASSERT_TRUE(written(1));
    }
    recorder->send_signal(SIGKILL);
    EXPECT_EQ(SIGKILL, recorder->wait(TIMEOUT).signal);

    std::vector<std::string> lines = prepared_capture_lines(out_);
    ASSERT_NE(std::vector<std::string>{"unreadable"}, lines);
    if (!lines.empty() && lines.back() == "cut short") lines.pop_back();
    ASSERT_LE(lines.size(), payloads.size());
    EXPECT_EQ(std::vector<std::string>(payloads.begin(),
                                       payloads.begin() + static_cast<long>(lines.size())),
              replayed(lines.size()));
  }
}

TEST_F(RecordProcess, ExistingOutputIsRefusedAndLeftAlone) {
  const fs::path existing = folder_.write("existing.pcap", "an earlier recording");
  const fs::path link = folder_.path() / "link.pcap";
  fs::create_symlink(folder_.path() / "elsewhere.pcap", link);
  for (const fs::path& path : {existing, link}) {
    SCOPED_TRACE(path);
    const Finished run = run_tool(
        record_launch({"-w", path.string(), "-l", "127.0.0.1:" + std::to_string(free_udp_port())}),
        TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-record: " + path.string() +
                  ": exists already; a recording never replaces or extends a file, so choose a "
                  "new name\n",
              run.err);
  }
  EXPECT_EQ("an earlier recording", read_file(existing));
  EXPECT_EQ((std::vector<std::string>{"existing.pcap", "link.pcap"}), folder_names(folder_.path()));
}

TEST_F(RecordProcess, PortInUseIsOneLineAndLeavesNoFile) {
  const UdpReceiver taken;
  const Finished run =
      run_tool(recording({"-l", "127.0.0.1:" + std::to_string(taken.port())}), TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: listening on 127.0.0.1:" + std::to_string(taken.port()) +
                ": Address already in use (os error 98)\n",
            run.err);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

// A file-size limit fails writes as a full disk does.
TEST_F(RecordProcess, FullDiskEndsWithOneLineAndLeavesWholeRecords) {
  const std::vector<std::string> payloads = payloads_of_sizes(std::vector<std::size_t>(30, 1000));
  constexpr std::size_t RECORD = RECORD_HEADER_LEN + HEADER_STRIP_LEN + 1000;
  Launch launch = recording();
  launch.max_file_size = FILE_HEADER_LEN + 10 * RECORD + RECORD / 2;
  auto recorder = start(launch);
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  for (const std::string& payload : payloads) sender.send(payload, port_);
  const Ending ending = recorder->wait(TIMEOUT);
  EXPECT_EQ(1, ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: " + out_.string() + ": File too large (os error 27)\n",
            after_start_line(recorder->err()));
  EXPECT_EQ(FILE_HEADER_LEN + 10 * RECORD, fs::file_size(out_));
  EXPECT_EQ(std::vector<std::string>(payloads.begin(), payloads.begin() + 10), replayed(10));
}

// Standard output a file that was empty (`-w - > FILE`, `-w - >> FILE`):
// all it holds is the recording's, and it is cut back to whole records as
// a file of its own is.
TEST_F(RecordProcess, FullDiskOnStandardOutputEndsWithOneLineAndLeavesWholeRecords) {
  const std::vector<std::string> payloads = payloads_of_sizes(std::vector<std::size_t>(30, 1000));
  constexpr std::size_t RECORD = RECORD_HEADER_LEN + HEADER_STRIP_LEN + 1000;
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? ">>" : ">");
    fs::remove(out_);
    const UniqueFd output(
        ::open(out_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644));
    ASSERT_TRUE(output.valid());
    Launch launch = record_launch({"-w", "-"});
    launch.stdout_descriptor = output.get();
    launch.max_file_size = FILE_HEADER_LEN + 10 * RECORD + RECORD / 2;
    auto recorder = start(launch);
    ASSERT_TRUE(recorder);
    LoopbackSender sender;
    for (const std::string& payload : payloads) sender.send(payload, port_);
    EXPECT_EQ(1, recorder->wait(TIMEOUT).exit_status);
    EXPECT_EQ("quarlo-capture-record: standard output: File too large (os error 27)\n",
              after_start_line(recorder->err()));
    EXPECT_EQ(FILE_HEADER_LEN + 10 * RECORD, fs::file_size(out_));
    EXPECT_EQ(std::vector<std::string>(payloads.begin(), payloads.begin() + 10), replayed(10));
  }
}

// An empty file whose descriptor stands past its start would get zero bytes
// before the header: refused. Appending writes at the end, wherever the
// descriptor stands, so the capture begins at the start.
TEST_F(RecordProcess, StandardOutputPastTheStartOfAnEmptyFileIsRefusedUnlessItAppends) {
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "appending" : "writing");
    fs::remove(out_);
    const UniqueFd output(
        ::open(out_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0644));
    ASSERT_TRUE(output.valid());
    ASSERT_EQ(1000, ::lseek(output.get(), 1000, SEEK_SET));
    Launch launch = record_launch({"-w", "-", "--count", "1"});
    launch.stdout_descriptor = output.get();
    if (!append) {
      launch.args.insert(launch.args.end(), {"-l", "127.0.0.1:" + std::to_string(free_udp_port())});
      const Finished run = run_tool(launch, TIMEOUT);
      EXPECT_EQ(1, run.ending.exit_status);
      EXPECT_EQ(
          "quarlo-capture-record: standard output: is an empty file open at byte 1000, so the "
          "capture would begin with 1000 zero bytes; redirect it to a new file with >\n",
          run.err);
      EXPECT_EQ(0u, fs::file_size(out_));
      continue;
    }
    auto recorder = start(launch);
    ASSERT_TRUE(recorder);
    LoopbackSender sender;
    sender.send("pose", port_);
    ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
    EXPECT_EQ(loopback_lines({"pose"}, sender.port(), port_), prepared_capture_lines(out_));
  }
}

// A non-blocking pipe whose reader lags: the recorder waits for room, and a
// stop signal that comes meanwhile still ends the recording in order, with
// every datagram received whole in the capture, once the reader reads.
TEST_F(RecordProcess, NonBlockingPipeThatLagsIsWaitedForAndAStopStillEndsInOrder) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
  const UniqueFd reader(ends[0]);
  // The test's write end is kept until the pipe is full, to see when it is.
  UniqueFd writer(ends[1]);
  ASSERT_EQ(0, ::fcntl(writer.get(), F_SETFL, O_NONBLOCK));
  const int capacity = ::fcntl(reader.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  Launch launch = record_launch({"-w", "-"});
  launch.stdout_descriptor = writer.get();
  auto recorder = start(launch);
  ASSERT_TRUE(recorder);
  // Three times what the pipe holds.
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i * 1000 < 3 * static_cast<std::size_t>(capacity); ++i) {
    sizes.push_back(900 + i % 200);
  }
  const std::vector<std::string> payloads = payloads_of_sizes(sizes);
  LoopbackSender sender;
  for (const std::string& payload : payloads) sender.send(payload, port_);
  ASSERT_TRUE(sender.wait_until_delivered());
  // The pipe full, as its write end shows: the recorder waits on it.
  const auto deadline = Clock::now() + TIMEOUT;
  const auto room = [&writer] {
    pollfd writable{writer.get(), POLLOUT, 0};
    return ::poll(&writable, 1, 0) != 0;
  };
  while (room() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_FALSE(room());
  // The test's own write end gone, the end comes when the recorder's goes.
  writer.reset();
  recorder->send_signal(SIGTERM);
  // Read to the end, which comes when the recorder has ended.
  std::string capture;
  std::array<char, 65536> piece{};
  for (;;) {
    pollfd readable{reader.get(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&readable, 1, static_cast<int>(TIMEOUT.count())));
    const ssize_t got = ::read(reader.get(), piece.data(), piece.size());
    ASSERT_GE(got, 0);
    if (got == 0) break;
    capture.append(piece.data(), static_cast<std::size_t>(got));
  }
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  const std::string summary =
      summary_start(payloads.size(), total_size(payloads)) + "nothing; dropped by the kernel: 0\n";
  EXPECT_EQ(summary, after_start_line(recorder->err()).substr(0, summary.size()));
  EXPECT_EQ(loopback_lines(payloads, sender.port(), port_),
            prepared_capture_lines(folder_.write("copy.pcap", capture)));
}

// Over IPv6 a datagram carries up to 65527 bytes, over IPv4 65507: those
// larger cannot be forwarded from [::1] to an IPv4 host (Message too long),
// and each counts once as a forward that failed, beside those that arrived.
TEST_F(RecordProcess, ForwardsTooLargeForThePathEachCountOnce) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on loopback";
  const std::vector<std::string> payloads = payloads_of_sizes(
      {100, 65508, 200, 65527, 65507, 300, 65510, 65488, 65489, 65527, 65508, 400});
  UdpReceiver host;
  auto recorder = start(recording({"--forward", host.address()}), "[::1]");
  ASSERT_TRUE(recorder);
  LoopbackSender sender("[::1]");
  for (const std::string& payload : payloads) sender.send(payload, port_);
  std::size_t failing = 0;
  for (const std::string& payload : payloads) {
    if (payload.size() > 65507) {
      ++failing;
      continue;
    }
    auto forwarded = host.receive(TIMEOUT);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(payload.size(), forwarded->payload.size());
  }
  // The last arrived: every datagram before it was tried.
  recorder->send_signal(SIGTERM);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  EXPECT_FALSE(host.receive(milliseconds(0)).has_value());
  EXPECT_EQ(static_cast<long long>(failing), number_after(recorder->err(), "forwards failed: "))
      << recorder->err();
  EXPECT_NE(std::string::npos, recorder->err().find("(the last: Message too long (os error 90))\n"))
      << recorder->err();
}

// The kernel's receive times of the records, in the file's order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> record_times(const fs::path& path) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> times;
  for (const ReplayedRecord& record : read_as_replayed(path).records) {
    times.emplace_back(record.ts_sec, record.ts_subsec);
  }
  return times;
}

// Several listens make one recording: each record keeps where its
// datagram went, and no record is earlier than the one before it.
// Datagrams that wait on several listens at once (the recorder held still)
// are written in the order they came; the first line names every listen
// and the summary counts each.
TEST_F(RecordProcess, SeveralListensMakeOneRecordingInTimeOrder) {
  for (const bool held_still : {true, false}) {
    SCOPED_TRACE(held_still ? "held still" : "as they come");
    fs::remove(out_);
    const std::uint16_t second = free_udp_port();
    const std::uint16_t third = free_udp_port();
    auto recorder = start(recording(
        {"-l", "127.0.0.2:" + std::to_string(second), "-l", "127.0.0.3:" + std::to_string(third)}));
    ASSERT_TRUE(recorder);
    if (held_still) hold_still(*recorder);
    const struct {
      std::string host;
      std::uint16_t port;
    } listens[] = {{"127.0.0.2", second}, {"127.0.0.3", third}, {"127.0.0.1", port_}};
    // Fewer than a batch each when held still, so that one wake-up takes all.
    const std::size_t count = held_still ? 60 : 3000;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < count; ++i) sizes.push_back(10 + i * 7 % 500);
    const std::vector<std::string> payloads = payloads_of_sizes(sizes);
    LoopbackSender sender;
    std::vector<std::string> expected;
    std::vector<std::vector<std::string>> per_listen(3);
    std::vector<std::size_t> bytes(3);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& listen = listens[i % 3];
      sender.send(payloads[i], listen.port, listen.host);
      expected.push_back(
          datagram_line("127.0.0.1", listen.host, sender.port(), listen.port, payloads[i]));
      per_listen[i % 3].push_back(expected.back());
      bytes[i % 3] += payloads[i].size();
    }
    ASSERT_TRUE(sender.wait_until_delivered());
    if (!held_still) {
      ASSERT_TRUE(written(count));
    }
    recorder->send_signal(SIGTERM);
    if (held_still) recorder->send_signal(SIGCONT);
    ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();

    const std::vector<std::string> lines = prepared_capture_lines(out_);
    if (held_still) {
      EXPECT_EQ(expected, lines);
    } else {
      // Each listen's in the order sent, whatever came between them.
      ASSERT_EQ(count, lines.size());
      for (std::size_t k = 0; k < 3; ++k) {
        std::vector<std::string> own;
        for (const std::string& line : lines) {
          if (line.find(" " + listens[k].host + " ") != std::string::npos) own.push_back(line);
        }
        EXPECT_EQ(per_listen[k], own);
      }
    }
    const auto times = record_times(out_);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    std::string listing;
    std::string counts;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string address = listens[k].host + ":" + std::to_string(listens[k].port);
      listing += (k == 0 ? "" : k == 2 ? " and " : ", ") + address;
      counts += "quarlo-capture-record: " + address + ": " + std::to_string(per_listen[k].size()) +
                " datagrams recorded (" + std::to_string(bytes[k]) +
                " bytes of payload); dropped by the kernel: 0\n";
    }
    std::string expected_err = "quarlo-capture-record: listening on " + listing;
    expected_err += ", writing " + out_.string() + "\n" + counts;
    expected_err +=
        summary_start(count, total_size(payloads)) + "nothing; dropped by the kernel: 0\n";
    const std::string err = recorder->err();
    EXPECT_EQ(expected_err, err.substr(0, err.find("quarlo-capture-record: recorded over")));
  }
}

// Two listens that would take the same datagrams would record them twice:
// refused with one line, before anything is recorded.
TEST_F(RecordProcess, OverlappingListensAreRefused) {
  const std::string port = std::to_string(free_udp_port());
  const struct {
    std::vector<std::string> args;
    std::string expected;
    bool ipv6;
  } rows[] = {
      {{"-l", "127.0.0.1:" + port, "-l", "127.0.0.1:" + port},
       "listening on 127.0.0.1:" + port + ": given twice, so its datagrams would be recorded twice",
       false},
      {{"-l", "127.0.0.1:" + port, "-l", "localhost:" + port},
       "listening on localhost:" + port + ": the same address as -l 127.0.0.1:" + port +
           ", so its datagrams would be recorded twice",
       false},
      {{"-l", port, "-l", "239.255.0.1:" + port},
       "listening on 239.255.0.1:" + port + ": -l " + port + " takes every address at port " +
           port + ", so this one's datagrams would be recorded twice",
       false},
      {{"-l", "127.0.0.1:" + port, "-l", "[::]:" + port},
       "listening on [::]:" + port + ": takes every address at port " + port +
           ", so the datagrams of -l 127.0.0.1:" + port + " would be recorded twice",
       true},
  };
  const bool has_ipv6 = has_ipv6_loopback();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    if (row.ipv6 && !has_ipv6) continue;
    const Finished run = run_tool(recording(row.args), TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-record: " + row.expected + "\n", run.err);
    EXPECT_TRUE(folder_names(folder_.path()).empty());
  }
}

// --forward HOST without a port: each datagram goes to HOST at the port it
// was sent to.
TEST_F(RecordProcess, ForwardingToAHostAloneKeepsEachDatagramsPort) {
  UdpReceiver first_host;
  auto recorder = start(
      recording({"-l", "127.0.0.2:" + std::to_string(first_host.port()), "--forward", "127.0.0.1"}),
      "127.0.0.2");
  ASSERT_TRUE(recorder);
  UdpReceiver second_host(port_);
  LoopbackSender sender;
  for (int i = 0; i < 5; ++i) {
    sender.send("first " + std::to_string(i), first_host.port(), "127.0.0.2");
    sender.send("second " + std::to_string(i), port_, "127.0.0.2");
  }
  for (int i = 0; i < 5; ++i) {
    for (auto* host : {&first_host, &second_host}) {
      auto forwarded = host->receive(TIMEOUT);
      ASSERT_TRUE(forwarded.has_value());
      EXPECT_EQ((host == &first_host ? "first " : "second ") + std::to_string(i),
                forwarded->payload);
    }
  }
  recorder->send_signal(SIGTERM);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  const std::string err = recorder->err();
  EXPECT_EQ("quarlo-capture-record: listening on 127.0.0.2:" + std::to_string(first_host.port()) +
                " and 127.0.0.2:" + std::to_string(port_) + ", forwarding to 127.0.0.1, writing " +
                out_.string() + "\n",
            err.substr(0, err.find('\n') + 1));
  EXPECT_EQ(0, number_after(err, "forwards failed: ")) << err;
  EXPECT_EQ(10u, prepared_capture_lines(out_).size());
}

// `-w - >> old.pcap` would append a second capture to the first, and a
// terminal would get binary: both refused before anything is written.
TEST_F(RecordProcess, StandardOutputThatHoldsDataOrIsATerminalIsRefused) {
  const std::string before = "an earlier recording";
  const fs::path appended = folder_.write("appended", before);
  Launch onto_data = record_launch(
      {"-w", "-", "-l", "127.0.0.1:" + std::to_string(free_udp_port()), "--duration", "5"});
  onto_data.stdout_appends_to = appended.string();
  Launch onto_terminal = onto_data;
  onto_terminal.stdout_appends_to.clear();
  onto_terminal.stdout_on_terminal = true;
  const struct {
    const Launch& launch;
    const char* expected;
  } rows[] = {
      {onto_data,
       "quarlo-capture-record: standard output: is a file that holds data already; a recording "
       "never replaces or extends a file, so redirect it to a new one\n"},
      {onto_terminal,
       "quarlo-capture-record: standard output: is a terminal, and a capture is binary; redirect "
       "it to a file or a pipe\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    const Finished run = run_tool(row.launch, TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ(row.expected, run.err);
    EXPECT_EQ("", run.out);
  }
  EXPECT_EQ(before, read_file(appended));
}

TEST_F(RecordProcess, OversizeDatagramsAreCountedNotRecorded) {
  const std::vector<std::string> payloads =
      payloads_of_sizes({MAX_REPLAY_PAYLOAD + 1, 65507, MAX_REPLAY_PAYLOAD});
  auto recorder = start(recording({"--count", "1"}));
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  for (const std::string& payload : payloads) sender.send(payload, port_);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  const std::string summary =
      summary_start(1, MAX_REPLAY_PAYLOAD) + "2 over 65488 bytes; dropped by the kernel: 0\n";
  EXPECT_EQ(summary, after_start_line(recorder->err()));
  EXPECT_EQ(std::vector<std::string>{payloads.back()}, replayed(1));
}

// A receive buffer made small on purpose, and a recorder held still while
// datagrams come: what the kernel dropped is counted, and with what was
// recorded makes up everything sent.
TEST_F(RecordProcess, KernelDropsAreCounted) {
  auto recorder = start(recording({"--receive-buffer", "1"}));
  ASSERT_TRUE(recorder);
  hold_still(*recorder);
  constexpr std::size_t SENT = 100;
  LoopbackSender sender;
  for (std::size_t i = 0; i < SENT; ++i) sender.send(std::string(1000, 'd'), port_);
  ASSERT_TRUE(sender.wait_until_delivered());
  recorder->send_signal(SIGCONT);
  recorder->send_signal(SIGTERM);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  const long long recorded =
      number_after(after_start_line(recorder->err()), "quarlo-capture-record: ");
  const long long dropped = number_after(recorder->err(), "dropped by the kernel: ");
  EXPECT_GT(dropped, 0) << recorder->err();
  EXPECT_EQ(static_cast<long long>(SENT), recorded + dropped) << recorder->err();
  EXPECT_EQ(static_cast<std::size_t>(recorded), prepared_capture_lines(out_).size());
}

TEST_F(RecordProcess, ProgressShowsOnATerminalAndIsClearedBeforeTheSummary) {
  Launch launch = recording();
  launch.stderr_on_terminal = true;
  auto recorder = start(launch);
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  // Datagrams until a progress update shows one; its pace is the program's.
  const auto deadline = Clock::now() + TIMEOUT;
  int sent = 0;
  while (recorder->err().find(" datagram") == std::string::npos && Clock::now() < deadline) {
    sender.send("pose", port_);
    ++sent;
    (void)recorder->read_stdout_line(milliseconds(20));
  }
  ASSERT_TRUE(sender.wait_until_delivered());
  recorder->send_signal(SIGTERM);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status);
  const std::string& err = recorder->err();
  EXPECT_EQ(0u, after_start_line(err).find("\rquarlo-capture-record: ")) << err;
  EXPECT_NE(std::string::npos, err.find(" dropped")) << err;
  const std::string summary = "\r\x1b[K" + summary_start(static_cast<std::size_t>(sent),
                                                         static_cast<std::size_t>(sent) * 4);
  const std::size_t at = err.rfind(summary);
  ASSERT_NE(std::string::npos, at) << err;
  EXPECT_EQ(std::string::npos, err.find_first_of("\r\x1b", at + summary.size())) << err;
  EXPECT_EQ('\n', err.back());
}

TEST_F(RecordProcess, StandardOutputTakesTheSameCapture) {
  auto recorder = start(record_launch({"-w", "-", "--count", "2"}));
  ASSERT_TRUE(recorder);
  LoopbackSender sender;
  sender.send("one", port_);
  sender.send("two", port_);
  ASSERT_EQ(0, recorder->wait(TIMEOUT).exit_status) << recorder->err();
  const fs::path copy = folder_.write("copy.pcap", recorder->out());
  EXPECT_EQ((std::vector<std::string>{
                datagram_line("127.0.0.1", "127.0.0.1", sender.port(), port_, "one"),
                datagram_line("127.0.0.1", "127.0.0.1", sender.port(), port_, "two")}),
            prepared_capture_lines(copy));

  Launch closed = record_launch({"-w", "-", "-l", "127.0.0.1:1"});
  closed.stdout_closed = true;
  const Finished run = run_tool(closed, TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: standard output: Bad file descriptor (os error 9)\n", run.err);
}

// Forwarded to where it listens, each datagram would come back for ever:
// refused, by number or name, and for any address of this machine when it
// listens on every address; the refusal names what was typed and the
// listen it would reach.
TEST_F(RecordProcess, ForwardingToItselfIsRefused) {
  struct Case {
    const char* listen;     // the host part; empty: the port alone
    const char* forward;    // the host part
    const char* listening;  // the listen it names, without the port
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "localhost", "127.0.0.1", false},
      {"", "127.0.0.2", "0.0.0.0", false},
      {"", "0.0.0.0", "0.0.0.0", false},
      {"[::]", "127.0.0.1", "[::]", true},
      {"[::1]", "[::1]", "[::1]", true},
  };
  const bool has_ipv6 = has_ipv6_loopback();
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.listen) + " to " + row.forward);
    if (row.ipv6 && !has_ipv6) continue;
    const std::string port = std::to_string(free_udp_port());
    const std::string listen = *row.listen == '\0' ? port : row.listen + (":" + port);
    // A duration, so that a recorder that loops still ends.
    const Finished run = run_tool(
        recording({"-l", listen, "--forward", row.forward + (":" + port), "--duration", "3"}),
        TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    std::string expected = "quarlo-capture-record: forwarding to ";
    expected += row.forward + (":" + port) + ": that is where it listens (";
    expected += row.listening + (":" + port) +
                "), so every datagram would come back to it and go round for ever\n";
    EXPECT_EQ(expected, run.err);
    EXPECT_TRUE(folder_names(folder_.path()).empty());
  }
}

// With several listens, a forward that reaches any of them is refused;
// and a host alone, which takes each datagram's own port, is refused where
// any listen's port on it reaches a listen.
TEST_F(RecordProcess, ForwardingToItselfIsRefusedForEveryListen) {
  const std::string first = std::to_string(free_udp_port());
  const std::string second = std::to_string(free_udp_port());
  const struct {
    std::string forward;
    std::string listening;
  } rows[] = {
      {"127.0.0.1:" + second, "127.0.0.1:" + second},
      {"localhost", "127.0.0.1:" + first},
      {"127.0.0.1", "127.0.0.1:" + first},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.forward);
    const Finished run =
        run_tool(recording({"-l", "127.0.0.1:" + first, "-l", "127.0.0.1:" + second, "--forward",
                            row.forward, "--duration", "3"}),
                 TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-record: forwarding to " + row.forward +
                  ": that is where it listens (" + row.listening +
                  "), so every datagram would come back to it and go round for ever\n",
              run.err);
    EXPECT_TRUE(folder_names(folder_.path()).empty());
  }
}

// The name appears only once the file header is written: a header that
// cannot be written leaves no name at all, not even for a moment.
TEST_F(RecordProcess, TheNameAppearsOnlyWithTheHeaderInTheFile) {
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), folder_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  Launch launch = recording({"-l", "127.0.0.1:" + std::to_string(free_udp_port())});
  launch.max_file_size = FILE_HEADER_LEN / 2;
  const Finished run = run_tool(launch, TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: " + out_.string() + ": File too large (os error 27)\n",
            run.err);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
  alignas(inotify_event) std::array<char, 4096> events{};
  for (;;) {
    const ssize_t size = ::read(watch.get(), events.data(), events.size());
    if (size <= 0) break;
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      if (event->len > 0) {
        EXPECT_NE(out_.filename().string(), std::string(event->name));
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Without /proc (a bare container) the file cannot be named from its
// descriptor: a hidden temporary name stands in until the header is on the
// disk, and is gone afterwards, whether the header could be written or not.
TEST_F(RecordProcess, WithoutProcATemporaryNameStandsInAndIsGoneAfterwards) {
  if (ADDRESS_SANITIZED) {
    // The sanitizer reads /proc for itself and reports on standard error
    // when it cannot.
    GTEST_SKIP() << "a sanitized binary needs /proc";
  }
  if (run_tool(launch_of("/usr/bin/unshare", {"-rm", "true"}), TIMEOUT).ending.exit_status != 0) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  const auto without_proc = [this](std::optional<rlim_t> max_file_size) {
    Launch launch =
        launch_of("/usr/bin/unshare",
                  {"-rm", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                   QPS_RECORD_BINARY, "-w", out_.string(), "-l",
                   "127.0.0.1:" + std::to_string(free_udp_port()), "--duration", "0.1"});
    launch.max_file_size = max_file_size;
    return run_tool(launch, TIMEOUT);
  };
  const Finished recorded = without_proc(std::nullopt);
  EXPECT_EQ(0, recorded.ending.exit_status) << recorded.err;
  EXPECT_EQ(std::vector<std::string>{"show.pcap"}, folder_names(folder_.path()));
  EXPECT_EQ(FILE_HEADER_LEN, fs::file_size(out_));

  fs::remove(out_);
  const Finished failed = without_proc(FILE_HEADER_LEN / 2);
  EXPECT_EQ(1, failed.ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: " + out_.string() + ": File too large (os error 27)\n",
            failed.err);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

// A shell starts its background jobs with SIGINT ignored; `kill -INT` must
// still end the recording. SIGHUP ignored at start (nohup) stays ignored.
TEST_F(RecordProcess, InheritedIgnoredSigintStillStopsItButIgnoredSighupStaysIgnored) {
  Launch launch = recording();
  launch.ignored_signals = {SIGINT, SIGHUP};
  auto recorder = start(launch);
  ASSERT_TRUE(recorder);
  recorder->send_signal(SIGHUP);
  LoopbackSender sender;
  sender.send("after the hangup", port_);
  ASSERT_TRUE(written(1));
  recorder->send_signal(SIGINT);
  const Ending ending = recorder->wait(TIMEOUT);
  EXPECT_EQ(0, ending.exit_status) << recorder->err();
  const std::string summary = summary_start(1, 16) + "nothing; dropped by the kernel: 0\n";
  EXPECT_EQ(summary, after_start_line(recorder->err()).substr(0, summary.size()));
}

// Each address error names the address and what is wrong with it; nothing
// that is no name is looked up as one.
TEST_F(RecordProcess, AddressErrorsNameTheAddressAndWhatIsWrong) {
  const std::string port = std::to_string(free_udp_port());
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } rows[] = {
      {{"-l", "300.1.1.1:" + port},
       "listening on 300.1.1.1:" + port +
           ": '300.1.1.1' is no IPv4 address (four numbers from 0 to 255)"},
      {{"-l", ":" + port},
       "listening on :" + port +
           ": no address before the port; a port alone listens on every IPv4 address"},
      {{"-l", "127.0.0.1:" + port, "--forward", ":9763"},
       "forwarding to :9763: no host before the port"},
      {{"-l", "127.0.0.1:" + port, "--forward", "[::g]:9763"},
       "forwarding to [::g]:9763: '::g' is no IPv6 address"},
      {{"-l", "2001:db8::1:" + port},
       "listening on 2001:db8::1:" + port + ": '2001:db8::1:" + port +
           "' is ambiguous: an IPv6 address goes in brackets, as [2001:db8::1]:" + port +
           " with a port"},
      {{"-l", "127.0.0.1:" + port, "--forward", "[fe80::1]:9763"},
       "forwarding to [fe80::1]:9763: 'fe80::1' is a link-local address: give its interface too, "
       "as [fe80::1%eth0]"},
      {{"-l", "[ff02::1:1234]:" + port},
       "listening on [ff02::1:1234]:" + port +
           ": a link-local group, which is joined on one interface: name it with --interface, "
           "or in the address, as [ff02::1:1234%eth0]:5000"},
      {{"-l", "239.255.0.1:" + port, "--interface", "nosuch0"},
       "--interface: 'nosuch0' names no interface of this machine"},
      {{"-l", "127.0.0.1:" + port, "--interface", "lo"},
       "listening on 127.0.0.1:" + port +
           ": not a multicast group; --interface names the interface a group is joined on"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    const Finished run = run_tool(recording(row.args), TIMEOUT);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-record: " + row.expected + "\n", run.err);
    EXPECT_TRUE(folder_names(folder_.path()).empty());
  }
}

// A blackhole route, in a network namespace of the test's own: the
// system's "Invalid argument" alone would not say why.
TEST_F(RecordProcess, ForwardingWhereTheRoutingTableRefusesNamesTheAddress) {
  if (run_tool(launch_of("/usr/bin/unshare", {"-rn", "true"}), TIMEOUT).ending.exit_status != 0) {
    GTEST_SKIP() << "no network namespace of its own here";
  }
  const Finished run = run_tool(
      launch_of("/usr/bin/unshare",
                {"-rn", "/bin/sh", "-c",
                 "ip link set lo up && ip route add blackhole 198.18.0.0/15 && exec \"$0\" \"$@\"",
                 QPS_RECORD_BINARY, "-w", out_.string(), "-l", "127.0.0.1:9763", "--forward",
                 "198.18.0.1:9763"}),
      TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ(
      "quarlo-capture-record: forwarding to 198.18.0.1:9763: unreachable: the routing table "
      "refuses to send there (Invalid argument (os error 22))\n",
      run.err);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

// A name with a line end in it keeps the error on one line.
TEST_F(RecordProcess, FileNamesWithLineEndsAreQuoted) {
  const std::string name = (folder_.path() / "no\nsuch" / "show.pcap").string();
  const Finished run = run_tool(
      record_launch({"-w", name, "-l", "127.0.0.1:" + std::to_string(free_udp_port())}), TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-record: '" + folder_.path().string() +
                "/no\\nsuch/show.pcap': No such file or directory (os error 2)\n",
            run.err);
}

TEST_F(RecordProcess, HelpVersionAndUsageErrors) {
  const Finished help = run_tool(record_launch({"--help"}));
  EXPECT_EQ(0, help.ending.exit_status);
  EXPECT_EQ(0u, help.out.find("quarlo-capture-record: records the UDP datagrams")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("[--count N] [--duration SECONDS]\n")) << help.out;
  EXPECT_EQ("", help.err);
  const Finished version = run_tool(record_launch({"-V"}));
  EXPECT_EQ(0, version.ending.exit_status);
  EXPECT_EQ(0u, version.out.find("quarlo-capture-record ")) << version.out;
  const Finished usage = run_tool(record_launch({"-w", out_.string(), "--count", "x"}));
  EXPECT_EQ(1, usage.ending.exit_status);
  EXPECT_EQ(
      "quarlo-capture-record: '--count' needs a number of datagrams, 1 or more, not 'x'\n"
      "Try 'quarlo-capture-record --help' for more information.\n",
      usage.err);
  EXPECT_EQ("", usage.out);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

// Datagrams `tag` 0, 1, ..., each of its own size, as a classic capture
// that the player plays every 2 ms.
std::string tagged_show(const std::string& tag, std::vector<std::string>& payloads) {
  std::vector<CapturedFrame> frames;
  for (std::size_t i = 0; i < 10; ++i) {
    std::string payload = tag + " " + std::to_string(i) + " " + std::string(i * 31 % 200, 'x');
    CapturedFrame frame;
    frame.frame = ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of(payload))));
    frame.seconds = 1'700'000'000;
    frame.fraction = static_cast<std::uint32_t>(i * 2000);
    frames.push_back(std::move(frame));
    payloads.push_back(std::move(payload));
  }
  return pcap_file(1, frames);
}

// A line's fields: source, destination, ports, then "length hash".
struct LineFields {
  std::string source;
  std::string destination;
  std::string destination_port;
  std::string payload;
};

LineFields fields_of(const std::string& line) {
  std::istringstream words(line);
  LineFields fields;
  std::string source_port, length, hash;
  words >> fields.source >> fields.destination >> source_port >> fields.destination_port >>
      length >> hash;
  fields.payload = length + " " + hash;
  return fields;
}

// A stream played from side a and recorded on side b.
struct Stream {
  std::string tag;
  std::vector<std::string> play;  // the player's destination and options
  std::string listen;             // the recorder's -l
  std::string source;             // in the records
  std::string destination;
  std::string port;
};

// Records `streams` on side b, each played from side a, until each has
// `each` records or more; returns how the recorder ended and what it
// wrote, and checks every record against its stream.
struct Recorded {
  Ending ending;
  std::string err;
  std::vector<std::string> lines;
};

Recorded record_streams(const VethNamespaces& sides, const std::vector<Stream>& streams,
                        const std::vector<std::string>& recorder_options, std::size_t each) {
  TempDir dir;
  const fs::path out = dir.path() / "show.pcap";
  std::vector<std::string> args = {"-w", out.string()};
  for (const Stream& stream : streams) args.insert(args.end(), {"-l", stream.listen});
  args.insert(args.end(), recorder_options.begin(), recorder_options.end());
  ToolProcess recorder(sides.in_b(record_launch(args)));
  // The file appears once every listen is open.
  const auto deadline = Clock::now() + TIMEOUT;
  while (!fs::exists(out) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  // What each payload of the streams is, by its length and hash.
  std::map<std::string, std::size_t> stream_of;
  std::vector<std::unique_ptr<ToolProcess>> players;
  for (std::size_t k = 0; k < streams.size(); ++k) {
    std::vector<std::string> payloads;
    const fs::path show =
        dir.write(streams[k].tag + ".pcap", tagged_show(streams[k].tag, payloads));
    for (const std::string& payload : payloads) {
      stream_of[fields_of(datagram_line("0.0.0.0", "0.0.0.0", 0, 0, payload)).payload] = k;
    }
    std::vector<std::string> play = {"-r", show.string(), "--loop", "0", "--pass-gap", "10", "-d"};
    play.insert(play.end(), streams[k].play.begin(), streams[k].play.end());
    players.push_back(
        std::make_unique<ToolProcess>(sides.in_a(launch_of(QPS_PLAY_BINARY, std::move(play)))));
  }
  const auto counts = [&] {
    std::vector<std::size_t> got(streams.size());
    for (const std::string& line : prepared_capture_lines(out)) {
      const auto found = stream_of.find(fields_of(line).payload);
      if (found != stream_of.end()) ++got[found->second];
    }
    return got;
  };
  const auto enough = [&] {
    const std::vector<std::size_t> got = counts();
    return std::all_of(got.begin(), got.end(), [each](std::size_t n) { return n >= each; });
  };
  while (!enough() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
  recorder.send_signal(SIGTERM);
  Recorded recorded;
  recorded.ending = recorder.wait(TIMEOUT);
  recorded.err = recorder.err();
  for (const auto& player : players) {
    player->send_signal(SIGTERM);
    EXPECT_EQ(0, player->wait(TIMEOUT).exit_status) << player->err();
  }
  recorded.lines = prepared_capture_lines(out);
  for (const std::string& line : recorded.lines) {
    SCOPED_TRACE(line);
    const LineFields fields = fields_of(line);
    const auto found = stream_of.find(fields.payload);
    EXPECT_NE(stream_of.end(), found);
    if (found == stream_of.end()) continue;
    const Stream& stream = streams[found->second];
    EXPECT_EQ(stream.source, fields.source);
    EXPECT_EQ(stream.destination, fields.destination);
    EXPECT_EQ(stream.port, fields.destination_port);
  }
  const std::vector<std::size_t> got = counts();
  for (std::size_t k = 0; k < streams.size(); ++k) {
    EXPECT_GE(got[k], each) << streams[k].tag << ": " << recorded.err;
  }
  const auto times = record_times(out);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  return recorded;
}

// Groups of both families and a broadcast port in one recording, played
// from the other side of a veth pair: every record keeps the group or the
// broadcast address its datagram was sent to, and the sender's address.
TEST(RecordNamespaces, GroupsAndBroadcastInOneRecordingKeepTheirDestinations) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  const std::vector<Stream> streams = {
      {"first",
       {"239.255.0.1:5568", "--interface", sides.a_link()},
       "239.255.0.1:5568",
       "198.18.7.1",
       "239.255.0.1",
       "5568"},
      {"second",
       {"239.255.0.2:5568", "--interface", sides.a_link()},
       "239.255.0.2:5568",
       "198.18.7.1",
       "239.255.0.2",
       "5568"},
      {"broadcast",
       {"198.18.7.255:6454", "--broadcast"},
       "6454",
       "198.18.7.1",
       "198.18.7.255",
       "6454"},
      // IPv6 addresses are kept as 0.0.0.0.
      {"ipv6",
       {"[ff15::7]:5568", "--interface", sides.a_link()},
       "[ff15::7]:5568",
       "0.0.0.0",
       "0.0.0.0",
       "5568"},
  };
  const Recorded recorded = record_streams(sides, streams, {"--interface", sides.b_link()}, 3);
  EXPECT_EQ(0, recorded.ending.exit_status) << recorded.err;
  EXPECT_EQ(0u, recorded.err.find("quarlo-capture-record: listening on 239.255.0.1:5568, "
                                  "239.255.0.2:5568, 0.0.0.0:6454 and [ff15::7]:5568, writing "))
      << recorded.err;
  for (const char* listen :
       {"239.255.0.1:5568: ", "239.255.0.2:5568: ", "0.0.0.0:6454: ", "[ff15::7]:5568: "}) {
    EXPECT_NE(std::string::npos,
              recorded.err.find("\nquarlo-capture-record: " + std::string(listen)))
        << recorded.err;
  }
}

// A link-local group, bound and joined on the interface named, and a
// link-local address with its interface in the address.
TEST(RecordNamespaces, LinkLocalGroupsAndAddressesListenOnTheirInterface) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  // The player takes a scope by its number.
  const Finished index =
      run_tool(sides.in_a(launch_of("/bin/cat", {"/sys/class/net/" + sides.a_link() + "/ifindex"})),
               TIMEOUT);
  ASSERT_EQ(0, index.ending.exit_status) << index.err;
  const std::string a_index = index.out.substr(0, index.out.find('\n'));
  const struct {
    Stream stream;
    std::vector<std::string> options;
    std::string listening;
  } rows[] = {
      {{"group",
        {"[ff02::1:1234]:5000", "--interface", sides.a_link()},
        "[ff02::1:1234]:5000",
        "0.0.0.0",
        "0.0.0.0",
        "5000"},
       {"--interface", sides.b_link()},
       "[ff02::1:1234%" + sides.b_link() + "]:5000"},
      {{"address",
        {"[fe80::7:2%" + a_index + "]:5000"},
        "[fe80::7:2%" + sides.b_link() + "]:5000",
        "0.0.0.0",
        "0.0.0.0",
        "5000"},
       {},
       "[fe80::7:2%" + sides.b_link() + "]:5000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stream.tag);
    const Recorded recorded = record_streams(sides, {row.stream}, row.options, 3);
    EXPECT_EQ(0, recorded.ending.exit_status) << recorded.err;
    EXPECT_EQ(0u, recorded.err.find("quarlo-capture-record: listening on " + row.listening +
                                    ", writing "))
        << recorded.err;
  }
}

// Forwarding to a broadcast address would need a permission the recorder
// does not take: refused at the start, saying so, in a network namespace
// of the test's own.
TEST(RecordNamespaces, ForwardingToABroadcastAddressIsRefusedSayingSo) {
  if (run_tool(launch_of("/usr/bin/unshare", {"-rn", "true"}), TIMEOUT).ending.exit_status != 0) {
    GTEST_SKIP() << "no network namespace of its own here";
  }
  TempDir dir;
  const std::string with_broadcast =
      "ip link set lo up && ip addr add 198.18.9.1/24 brd + dev lo && exec \"$0\" \"$@\"";
  const Finished run = run_tool(
      launch_of("/usr/bin/unshare", {"-rn", "/bin/sh", "-c", with_broadcast, QPS_RECORD_BINARY,
                                     "-w", (dir.path() / "show.pcap").string(), "-l",
                                     "127.0.0.1:9763", "--forward", "198.18.9.255:9763"}),
      TIMEOUT);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ(
      "quarlo-capture-record: forwarding to 198.18.9.255:9763: a broadcast address; the recorder "
      "forwards to one host or group, not to a whole network\n",
      run.err);
  EXPECT_TRUE(folder_names(dir.path()).empty());
}

}  // namespace
}  // namespace qps::testing
