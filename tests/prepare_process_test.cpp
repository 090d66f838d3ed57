// quarlo-capture-prepare as a process: what it writes where, how it ends,
// and a prepared capture replayed by the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/capture_writer.hpp"
#include "support/expected_datagrams.hpp"
#include "support/frame_builder.hpp"
#include "support/process_harness.hpp"
#include "support/udp_receiver.hpp"

namespace qps::testing {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr milliseconds PROCESS_TIMEOUT{10000};

Launch prepare_launch(std::vector<std::string> args) {
  return launch_of(QPS_PREPARE_BINARY, std::move(args));
}

// An Ethernet capture of `count` small UDP datagrams.
std::string ethernet_capture(int count) {
  std::vector<CapturedFrame> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    records.push_back(
        {ethernet(0x0800, ipv4({}, udp(40000, 9763, bytes_of("pose " + std::to_string(i)))))});
  }
  return pcap_file(1, records);
}

class PrepareProcess : public ::testing::Test {
 protected:
  TempDir folder_;
};

TEST_F(PrepareProcess, FailureIsOneLineAndWritesNothing) {
  const fs::path out = folder_.path() / "show.pcap";
  const Finished run = run_tool(
      prepare_launch({"-r", (folder_.path() / "missing.pcap").string(), "-w", out.string()}));
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-prepare: " + (folder_.path() / "missing.pcap").string() +
                ": No such file or directory (os error 2)\n",
            run.err);
  EXPECT_EQ("", run.out);
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

TEST_F(PrepareProcess, StandardOutputGetsTheSameCaptureAndStandardErrorTheSummary) {
  const fs::path in = folder_.write("in.pcap", ethernet_capture(3));
  const fs::path out = folder_.path() / "show.pcap";
  const Finished to_file = run_tool(prepare_launch({"-r", in.string(), "-w", out.string()}));
  ASSERT_EQ(0, to_file.ending.exit_status) << to_file.err;
  const Finished to_stdout = run_tool(prepare_launch({"-r", in.string(), "-w", "-"}));
  ASSERT_EQ(0, to_stdout.ending.exit_status) << to_stdout.err;
  EXPECT_EQ(read_file(out), to_stdout.out);
  // Not a terminal: the summary alone, no progress. Records one second apart.
  const std::string summary =
      "quarlo-capture-prepare: 3 records read, 3 datagrams written; left out: nothing\n"
      "quarlo-capture-prepare: recorded over 2.00 s; one replay pass takes 0.52 s: "
      "3.86\u00d7 as fast as recorded\n";
  EXPECT_EQ(summary, to_file.err);
  EXPECT_EQ(summary, to_stdout.err);
  struct stat status {};
  ASSERT_EQ(0, ::stat(out.c_str(), &status));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(0666u & ~mask, status.st_mode & 0777u);  // a normal new file, not mkstemp's 0600
  EXPECT_EQ((std::vector<std::string>{"in.pcap", "show.pcap"}), folder_names(folder_.path()));
}

// An empty capture is no failure, whichever format says it is empty.
TEST_F(PrepareProcess, ACaptureWithoutRecordsEndsWithStatusZero) {
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"in.pcap", pcap_file(1, {})},
      {"in.pcapng", PcapngWriter().bytes()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path in = folder_.write(row.name, row.bytes);
    const Finished run = run_tool(
        prepare_launch({"-r", in.string(), "-w", (folder_.path() / "show.pcap").string()}));
    EXPECT_EQ(0, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-prepare: 0 records read, 0 datagrams written; left out: nothing\n",
              run.err);
  }
}

// A capture cut off while it was written, or whose last writes were lost,
// is kept up to there: a line says where it ends, and the status is 0.
TEST_F(PrepareProcess, ACaptureCutOffIsKeptWithALineThatSaysWhereItEnds) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const std::string interface = PcapngWriter().interface(1).bytes().substr(28);
  const fs::path cut = folder_.write(
      "cut.pcapng", PcapngWriter().raw(interface.substr(0, interface.size() - 1)).bytes());
  const struct {
    fs::path in;
    std::string note;
  } rows[] = {
      {data / "zero_tail_then_bytes.pcapng",
       " ends in 4096 zero bytes where a block should start, then 600 bytes in which no block "
       "starts (its last writes were lost); everything before them was kept\n"},
      {cut,
       " ends inside an interface description block (cut off while it was written); everything "
       "before it was kept\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in.string());
    const Finished run = run_tool(
        prepare_launch({"-r", row.in.string(), "-w", (folder_.path() / "show.pcap").string()}));
    EXPECT_EQ(0, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-prepare: " + row.in.string() + row.note,
              run.err.substr(0, run.err.find('\n') + 1));
  }
}

// A full disk in the middle of the output, where the output goes to a file
// and where it is spooled for standard output: the line names the place
// that is full, and nothing is left anywhere.
TEST_F(PrepareProcess, FullDiskNamesWhereItWroteAndLeavesNothing) {
  const fs::path in = folder_.write("in.pcap", ethernet_capture(10000));
  const fs::path out = folder_.write("show.pcap", "previous output");
  const fs::path spool = folder_.path() / "spool";
  fs::create_directory(spool);
  const struct {
    std::string output;
    std::string subject;
  } rows[] = {
      {out.string(), out.string()},
      {"-", "temporary file in " + spool.string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    Launch launch = prepare_launch({"-r", in.string(), "-w", row.output});
    launch.environment = {"TMPDIR=" + spool.string()};
    launch.max_file_size = 64 * 1024;
    const Finished run = run_tool(launch);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-prepare: " + row.subject + ": File too large (os error 27)\n",
              run.err);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("previous output", read_file(out));
    EXPECT_EQ((std::vector<std::string>{"in.pcap", "show.pcap", "spool"}),
              folder_names(folder_.path()));
    EXPECT_TRUE(folder_names(spool).empty());
  }
}

// A FIFO (or a device such as /dev/null) named as the output stays what it
// is and gets the capture written into it, as standard output does.
TEST_F(PrepareProcess, OutputThatIsAFifoIsWrittenThroughNotReplaced) {
  const fs::path in = folder_.write("in.pcap", ethernet_capture(3));
  const fs::path fifo = folder_.path() / "show.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const Finished to_fifo = run_tool(prepare_launch({"-r", in.string(), "-w", fifo.string()}));
  ASSERT_EQ(0, to_fifo.ending.exit_status) << to_fifo.err;
  std::string through(4096, '\0');
  const ssize_t got = ::read(reader.get(), through.data(), through.size());
  through.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  const Finished to_stdout = run_tool(prepare_launch({"-r", in.string(), "-w", "-"}));
  EXPECT_EQ(to_stdout.out, through);
  struct stat status {};
  ASSERT_EQ(0, ::stat(fifo.c_str(), &status));
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ((std::vector<std::string>{"in.pcap", "show.fifo"}), folder_names(folder_.path()));
}

// Closed, its number would go to the input (or the spool) opened next.
TEST_F(PrepareProcess, ClosedStandardOutputFailsAsSuch) {
  const fs::path in = folder_.write("in.pcap", ethernet_capture(3));
  Launch launch = prepare_launch({"-r", in.string(), "-w", "-"});
  launch.stdout_closed = true;
  const Finished run = run_tool(launch);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ("quarlo-capture-prepare: standard output: Bad file descriptor (os error 9)\n", run.err);
}

// Closed, it would be read as an empty file once opened on /dev/null.
TEST_F(PrepareProcess, ClosedStandardInputFailsAsSuch) {
  const fs::path out = folder_.path() / "show.pcap";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-r", "-", "-w", out.string()}, {"--check", "-"}}) {
    SCOPED_TRACE(args.front());
    Launch launch = prepare_launch(args);
    launch.stdin_closed = true;
    const Finished run = run_tool(launch);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("quarlo-capture-prepare: standard input: Bad file descriptor (os error 9)\n",
              run.err);
  }
  EXPECT_TRUE(folder_names(folder_.path()).empty());
}

TEST_F(PrepareProcess, CheckPassesOnlyOnWhatItPrepared) {
  const fs::path in = folder_.write("in.pcap", ethernet_capture(2));
  const fs::path out = folder_.path() / "show.pcap";
  ASSERT_EQ(0,
            run_tool(prepare_launch({"-r", in.string(), "-w", out.string()})).ending.exit_status);
  const Finished good = run_tool(prepare_launch({"--check", out.string()}));
  EXPECT_EQ(0, good.ending.exit_status);
  EXPECT_EQ(out.string() +
                ": quarlo-packet-send sends exactly the UDP payloads of its 2 records\n" +
                out.string() +
                ": recorded over 1.00 s; one replay pass takes 0.51 s: 1.95\u00d7 as fast as "
                "recorded\n",
            good.out);
  const Finished bad = run_tool(prepare_launch({"--check", in.string()}));
  EXPECT_EQ(1, bad.ending.exit_status);
  EXPECT_NE(std::string::npos, bad.out.find("  2 records: a 14-byte link header")) << bad.out;
}

// The whole way: a real capture (Ethernet, fragmented IPv4, other ports and
// protocols) prepared with a port filter, then replayed by the tool.
TEST_F(PrepareProcess, ReplayOfAPreparedRealCaptureGivesExactlyTheOriginalPayloads) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const fs::path show = folder_.path() / "show.pcap";
  const Finished prepared = run_tool(prepare_launch(
      {"-r", (data / "ipv4_fragments.pcap").string(), "-w", show.string(), "udp", "port", "9763"}));
  ASSERT_EQ(0, prepared.ending.exit_status) << prepared.err;

  // What a receiver can see of each expected datagram: length and hash.
  std::vector<std::string> expected;
  for (const std::string& line :
       expected_output_lines(data / "ipv4_fragments.udp_port_9763.expected")) {
    expected.push_back(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
  }
  ASSERT_FALSE(expected.empty());

  UdpReceiver receiver;
  Launch replay;
  replay.args = {"-f", show.string(), "-h", receiver.address()};
  ToolProcess tool(replay);
  std::vector<std::string> received;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto datagram = receiver.receive(PROCESS_TIMEOUT);
    if (!datagram) break;
    EXPECT_EQ(8022, datagram->source_port);
    const auto* bytes = reinterpret_cast<const std::byte*>(datagram->payload.data());
    received.push_back(std::to_string(datagram->payload.size()) + " " +
                       fnv1a64_hex(std::span(bytes, datagram->payload.size())));
  }
  EXPECT_EQ(expected, received);
  tool.send_signal(SIGINT);
  EXPECT_EQ(SIGINT, tool.wait(PROCESS_TIMEOUT).signal);
}

// Input through a FIFO the test holds open, so the run waits for more.
class PipedInput : public PrepareProcess {
 protected:
  PipedInput() {
    fifo_ = folder_.path() / "in.fifo";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
  }
  void open_writer() {
    // Blocks until the companion opens its end.
    writer_.reset(::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer_.valid());
  }
  void feed(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::write(writer_.get(), bytes.data(), bytes.size()));
  }
  // Waits until a file beside the output appears: the run is then writing.
  bool temporary_appears() {
    const auto deadline = std::chrono::steady_clock::now() + PROCESS_TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : folder_names(folder_.path())) {
        if (name.rfind(".show.pcap.", 0) == 0) return true;
      }
      ::usleep(1000);
    }
    return false;
  }

  fs::path fifo_;
  UniqueFd writer_;
};

TEST_F(PipedInput, SigtermLeavesNoOutputAndNoTemporaryFile) {
  const fs::path out = folder_.path() / "show.pcap";
  ToolProcess prepare(prepare_launch({"-r", fifo_.string(), "-w", out.string()}));
  open_writer();
  const std::string capture = ethernet_capture(5);
  feed(capture.substr(0, capture.size() / 2));
  ASSERT_TRUE(temporary_appears());
  prepare.send_signal(SIGTERM);
  const Ending ending = prepare.wait(PROCESS_TIMEOUT);
  EXPECT_EQ(SIGTERM, ending.signal);
  EXPECT_EQ((std::vector<std::string>{"in.fifo"}), folder_names(folder_.path()));
}

TEST_F(PipedInput, ProgressShowsOnATerminalAndIsClearedBeforeTheSummary) {
  const fs::path out = folder_.path() / "show.pcap";
  Launch launch = prepare_launch({"-r", fifo_.string(), "-w", out.string()});
  launch.stderr_on_terminal = true;
  ToolProcess prepare(launch);
  open_writer();
  const std::string capture = ethernet_capture(1000);
  const std::string header = capture.substr(0, 24);
  const std::string records = capture.substr(24);
  feed(header);
  // Records until a progress update shows; its pace is the program's.
  const auto deadline = std::chrono::steady_clock::now() + PROCESS_TIMEOUT;
  int batches = 0;
  while (prepare.err().find("MiB read") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    feed(records);
    ++batches;
    (void)prepare.read_stdout_line(milliseconds(50));
  }
  writer_.reset();
  const Ending ending = prepare.wait(PROCESS_TIMEOUT);
  EXPECT_EQ(0, ending.exit_status);
  const std::string& err = prepare.err();
  EXPECT_NE(std::string::npos, err.find("\rquarlo-capture-prepare: 0 MiB read")) << err;
  const std::string summary = "\r\x1b[Kquarlo-capture-prepare: " + std::to_string(batches * 1000) +
                              " records read, " + std::to_string(batches * 1000) +
                              " datagrams written; left out: nothing\n";
  // Every batch repeats the times of one capture 999 seconds long.
  const std::string timing =
      "quarlo-capture-prepare: recorded over 999.00 s; one replay pass takes ";
  const std::size_t at = err.rfind(summary);
  ASSERT_NE(std::string::npos, at) << err;
  EXPECT_EQ(timing, err.substr(at + summary.size(), timing.size())) << err;
  EXPECT_EQ(std::string::npos, err.find_first_of("\r\x1b", at + summary.size())) << err;
  EXPECT_EQ('\n', err.back());
}

}  // namespace
}  // namespace qps::testing
