// The tool end to end: the real binary replaying captures to a receiver on
// loopback, and every way it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/capture_writer.hpp"
#include "support/process_harness.hpp"
#include "support/sanitizers.hpp"
#include "support/udp_receiver.hpp"

namespace qps::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Deadlines for what must come; generous, for a machine busy with others.
constexpr milliseconds DATAGRAM_TIMEOUT{10000};
// How long to watch for a datagram that must not come. A false pass at
// worst, never a false failure.
constexpr milliseconds NOTHING_MORE_WINDOW{200};

// Payloads of distinct sizes and contents, so a lost, reordered or cut
// datagram shows.
std::vector<std::string> varied_payloads(int count, std::size_t size) {
  std::vector<std::string> payloads;
  for (int i = 0; i < count; ++i) {
    std::string payload(size + static_cast<std::size_t>(i), '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) {
      payload[k] = static_cast<char>((k * 7 + static_cast<std::size_t>(i) * 13) & 0xFF);
    }
    payloads.push_back(payload);
  }
  return payloads;
}

std::vector<TestRecord> records_for(const std::vector<std::string>& payloads) {
  std::vector<TestRecord> records;
  records.reserve(payloads.size());
  for (const std::string& payload : payloads) records.push_back(record_with_payload(payload));
  return records;
}

class ReplayProcess : public ::testing::Test {
 protected:
  Launch replay_of(const std::filesystem::path& capture, const std::string& host) {
    Launch launch;
    launch.args = {"-f", capture.string(), "--host", host};
    return launch;
  }

  // Receives one pass's datagrams and checks them against `payloads`.
  std::vector<UdpReceiver::Datagram> expect_pass(UdpReceiver& receiver,
                                                 const std::vector<std::string>& payloads) {
    std::vector<UdpReceiver::Datagram> received;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      auto datagram = receiver.receive(DATAGRAM_TIMEOUT);
      if (!datagram) {
        ADD_FAILURE() << "no datagram";
        break;
      }
      EXPECT_EQ(8022, datagram->source_port);
      EXPECT_EQ(payloads[i], datagram->payload);
      EXPECT_NE(0, datagram->received.count()) << "no kernel timestamp";
      // The pause's lower bound holds between the sends, and the kernel
      // stamps each datagram during its send.
      if (!received.empty()) {
        EXPECT_GE(datagram->received - received.back().received, milliseconds(5));
      }
      received.push_back(*datagram);
    }
    return received;
  }

  // How many descriptors the tool holds once none is open on `capture`.
  // The pass prints its count before it releases the reader, so the file
  // closes a moment after the line: wait for that, not for the line.
  static int descriptors_between_passes(const ToolProcess& tool,
                                        const std::filesystem::path& capture) {
    const auto deadline = Clock::now() + DATAGRAM_TIMEOUT;
    for (;;) {
      const ToolProcess::Descriptors held = tool.open_descriptors(capture);
      if (held.total >= 0 && held.on_file == 0) return held.total;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the capture stayed open: " << held.on_file << " of " << held.total;
        return -1;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  TempDir folder_;
};

TEST_F(ReplayProcess, ReplaysEveryRecordInOrderPacedPassAfterPass) {
  // A 32-byte record (empty datagram), a 33-byte one, then enough records to
  // overrun the reader's 64 KiB buffer so that some straddle a refill.
  std::vector<std::string> payloads = {"", "z"};
  for (std::string& payload : varied_payloads(70, 1000)) payloads.push_back(payload);
  const auto capture = folder_.write("dance.pcap", capture_bytes(records_for(payloads)));
  UdpReceiver receiver;
  ToolProcess tool(replay_of(capture, receiver.address()));

  const auto first = expect_pass(receiver, payloads);
  EXPECT_EQ("num_blocks: 73", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  const int descriptors = descriptors_between_passes(tool, capture);
  const auto second = expect_pass(receiver, payloads);
  EXPECT_EQ("num_blocks: 73", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // The last datagram's pause, then the pause between passes.
  EXPECT_GE(second.front().received - first.back().received, milliseconds(505));
  // Each pass closes what it opened, and nothing else piles up.
  EXPECT_EQ(descriptors, descriptors_between_passes(tool, capture));

  // Ctrl-C ends it at once, without a word of its own.
  tool.send_signal(SIGINT);
  const Ending ending = tool.wait(DATAGRAM_TIMEOUT);
  EXPECT_EQ(SIGINT, ending.signal);
  EXPECT_EQ("", tool.err());
}

TEST_F(ReplayProcess, HeaderOnlyCaptureCountsOneBlockAndSendsNothing) {
  const auto capture = folder_.write("empty.pcap", capture_bytes({}));
  UdpReceiver receiver;
  ToolProcess tool(replay_of(capture, receiver.address()));
  EXPECT_EQ("num_blocks: 1", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  EXPECT_EQ("num_blocks: 1", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  EXPECT_FALSE(receiver.receive(NOTHING_MORE_WINDOW));
}

TEST_F(ReplayProcess, TruncatedLastRecordEndsThePassLikeTheEndOfFile) {
  const std::vector<std::string> payloads = {"one", "two"};
  std::string bytes = capture_bytes(records_for({"one", "two", "three, cut short"}));
  bytes.resize(bytes.size() - 5);
  const auto capture = folder_.write("cut.pcap", bytes);
  UdpReceiver receiver;
  ToolProcess tool(replay_of(capture, receiver.address()));
  expect_pass(receiver, payloads);
  EXPECT_EQ("num_blocks: 3", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  expect_pass(receiver, payloads);
  EXPECT_EQ("num_blocks: 3", tool.read_stdout_line(DATAGRAM_TIMEOUT));
}

TEST_F(ReplayProcess, NoOptionsReplaysTheDefaultCaptureToTheDefaultHost) {
  folder_.write("three_dancers_animation.pcap", capture_bytes(records_for({"step"})));
  UdpReceiver receiver(9763);
  Launch launch;
  launch.working_directory = folder_.path().string();
  ToolProcess tool(launch);
  expect_pass(receiver, {"step"});
  EXPECT_EQ("num_blocks: 2", tool.read_stdout_line(DATAGRAM_TIMEOUT));
}

TEST_F(ReplayProcess, ClosedStdoutStillReplays) {
  const auto capture = folder_.write("dance.pcap", capture_bytes(records_for({"a", "b"})));
  UdpReceiver receiver;
  Launch launch = replay_of(capture, receiver.address());
  launch.stdout_closed = true;
  ToolProcess tool(launch);
  expect_pass(receiver, {"a", "b"});
  expect_pass(receiver, {"a", "b"});
  tool.send_signal(SIGTERM);
  EXPECT_EQ(SIGTERM, tool.wait(DATAGRAM_TIMEOUT).signal);
  EXPECT_EQ("", tool.err());
}

TEST_F(ReplayProcess, CaptureReplacedThenRemovedBetweenPasses) {
  const auto capture = folder_.write("live.pcap", capture_bytes(records_for({"old"})));
  UdpReceiver receiver;
  ToolProcess tool(replay_of(capture, receiver.address()));
  expect_pass(receiver, {"old"});
  ASSERT_EQ("num_blocks: 2", tool.read_stdout_line(DATAGRAM_TIMEOUT));

  // A pass that opened the file before the rename replays the old capture
  // to its end; how many do depends on how fast this test gets here. The
  // first pass to open the file afterwards replays the new one.
  const auto replacement = folder_.write("next.pcap", capture_bytes(records_for({"new", "er"})));
  std::filesystem::rename(replacement, capture);
  const auto deadline = Clock::now() + DATAGRAM_TIMEOUT;
  for (;;) {
    const auto datagram = receiver.receive(DATAGRAM_TIMEOUT);
    ASSERT_TRUE(datagram);
    if (datagram->payload == "new") break;
    ASSERT_EQ("old", datagram->payload);
    ASSERT_EQ("num_blocks: 2", tool.read_stdout_line(DATAGRAM_TIMEOUT));
    ASSERT_LT(Clock::now(), deadline) << "the replaced capture is never read";
  }
  expect_pass(receiver, {"er"});
  ASSERT_EQ("num_blocks: 3", tool.read_stdout_line(DATAGRAM_TIMEOUT));

  // Likewise a pass may still be under way on the removed file; the first
  // one that tries to open it fails.
  std::filesystem::remove(capture);
  const Ending ending = tool.wait(DATAGRAM_TIMEOUT);
  EXPECT_EQ(1, ending.exit_status);
  EXPECT_EQ("Error: No such file or directory (os error 2)\n", tool.err());
}

struct FailureCase {
  const char* name;
  std::string capture;       // bytes of the capture file; see `capture_path`
  const char* capture_path;  // "" for the written file, or a path of its own
  const char* host;          // "" for the test's receiver
  const char* expected_err;
  int expected_datagrams;
};

std::string capture_with_short_record() {
  std::vector<TestRecord> records = records_for({"fine"});
  records.push_back({std::string(20, 'x')});
  return capture_bytes(records);
}

std::string capture_with_oversize_record() {
  std::vector<TestRecord> records = records_for({"fine"});
  records.push_back({std::string(65521, 'x')});
  return capture_bytes(records);
}

TEST_F(ReplayProcess, FailuresEndWithOneReportLineAndStatusOne) {
  const FailureCase cases[] = {
      {"missing capture", "", "missing.pcap", "", "Error: No such file or directory (os error 2)\n",
       0},
      {"empty capture", "", "", "", "Error: Incomplete read\n", 0},
      {"next-generation capture",
       std::string("\x0A\x0D\x0D\x0A\x1C\0\0\0", 8) + std::string(24, '\0'), "", "",
       "Error: Header not recognized as PCAP or PCAPNG\n", 0},
      {"directory", "", "/", "", "Error: Read error\n", 0},
      {"host without port", capture_bytes({}), "missing.pcap", "127.0.0.1",
       "Error: invalid socket address\n", 0},
      {"port out of range", capture_bytes({}), "missing.pcap", "127.0.0.1:70000",
       "Error: invalid port value\n", 0},
      {"IPv6 destination", capture_bytes({}), "missing.pcap", "[::1]:9763",
       "Error: Address family not supported by protocol (os error 97)\n", 0},
      {"record shorter than the stripped headers", capture_with_short_record(), "", "",
       "Error: packet record 2 has 20 captured bytes, fewer than the 32 bytes stripped from "
       "every record\n",
       1},
      {"record larger than the buffer", capture_with_oversize_record(), "", "",
       "Error: packet record of 65521 captured bytes exceeds the limit of 65520 bytes per "
       "record\n",
       1},
  };
  for (const FailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto written = folder_.write("case.pcap", row.capture);
    const std::string path =
        *row.capture_path == '\0'
            ? written.string()
            : (std::string(row.capture_path) == "/" ? std::string("/")
                                                    : (folder_.path() / row.capture_path).string());
    UdpReceiver receiver;
    const std::string host = *row.host == '\0' ? receiver.address() : row.host;
    const Finished run = run_tool(replay_of(path, host));
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ(row.expected_err, run.err);
    EXPECT_EQ("", run.out);
    // The process has ended, but its datagrams may still be on their way
    // through the kernel to the receiver.
    for (int i = 0; i < row.expected_datagrams; ++i)
      EXPECT_TRUE(receiver.receive(DATAGRAM_TIMEOUT));
    EXPECT_FALSE(receiver.receive(NOTHING_MORE_WINDOW));
  }
}

TEST_F(ReplayProcess, NothingListeningEndsWithConnectionRefused) {
  const auto capture = folder_.write("dance.pcap", capture_bytes(records_for({"a", "b", "c"})));
  std::string nowhere;
  {
    UdpReceiver closed_again;
    nowhere = closed_again.address();
  }
  const Finished run = run_tool(replay_of(capture, nowhere));
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("Error: Connection refused (os error 111)\n", run.err);
  // The refusal reaches the socket when the kernel has handled the first
  // datagram, which on a busy machine can be after the pass has ended: whole
  // count lines may come before it, nothing else.
  std::string counts = run.out;
  while (counts.starts_with("num_blocks: 4\n")) counts.erase(0, 14);
  EXPECT_EQ("", counts) << run.out;
}

TEST_F(ReplayProcess, SecondInstanceFailsAtBindBeforeOpeningTheCapture) {
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8022);
  ASSERT_EQ(0, ::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  const Finished run = run_tool(replay_of(folder_.path() / "missing.pcap", "127.0.0.1:9"));
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("Error: Address already in use (os error 98)\n", run.err);
}

TEST_F(ReplayProcess, GoneStdoutReaderIsFatalAtTheCountLine) {
  const auto capture = folder_.write("empty.pcap", capture_bytes({}));
  UdpReceiver receiver;
  Launch launch = replay_of(capture, receiver.address());
  launch.stdout_reader_gone = true;
  const Finished run = run_tool(launch);
  EXPECT_EQ(101, run.ending.exit_status);
  EXPECT_EQ(0u, run.err.find("thread 'main' failed at src/main/standard_output.cpp:")) << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find(":\nfailed printing to stdout: Broken pipe (os error 32)\nnote: run with "
                         "`QUARLO_BACKTRACE=1` environment variable to display a backtrace\n"))
      << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("Error:"));

  // The setting the note names adds the failing thread's backtrace; the
  // note still closes the report.
  launch.environment = {"QUARLO_BACKTRACE=1"};
  const Finished traced = run_tool(launch);
  EXPECT_EQ(101, traced.ending.exit_status);
  EXPECT_NE(
      std::string::npos,
      traced.err.find("failed printing to stdout: Broken pipe (os error 32)\nstack backtrace:\n"))
      << traced.err;
  EXPECT_TRUE(
      traced.err.ends_with("\nnote: run with `QUARLO_BACKTRACE=1` environment variable to "
                           "display a backtrace\n"))
      << traced.err;
}

TEST_F(ReplayProcess, FailedRefillIsFatalAfterTheRecordsBeforeIt) {
  if (ADDRESS_SANITIZED) {
    // The sanitizer's own read() in the binary comes before any preloaded one.
    GTEST_SKIP() << "a preloaded read() cannot reach a sanitized binary";
  }
  const auto capture =
      folder_.write("fails-on-refill.pcap", capture_bytes(records_for({"sent", "too"})));
  UdpReceiver receiver;
  Launch launch = replay_of(capture, receiver.address());
  launch.environment = {std::string("LD_PRELOAD=") + QPS_READ_FAILURE_SHIM};
  const Finished run = run_tool(launch);
  EXPECT_EQ(101, run.ending.exit_status);
  EXPECT_EQ(0u, run.err.find("thread 'main' failed at src/replay/capture_pass.cpp:")) << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find(":\nrefilling the capture buffer had to succeed but failed: ReadError\n"))
      << run.err;
  EXPECT_EQ(std::string::npos, run.err.find("Error:"));
  EXPECT_EQ("", run.out);
  // The whole file came in the first read: both records went out before the
  // refill that failed.
  for (const char* payload : {"sent", "too"}) {
    const auto datagram = receiver.receive(DATAGRAM_TIMEOUT);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(payload, datagram->payload);
  }
}

}  // namespace
}  // namespace qps::testing
