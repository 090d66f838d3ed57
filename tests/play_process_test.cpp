// quarlo-capture-play as a process on loopback: what arrives, in which
// order, never before its time; passes, a replaced capture, IPv6, a stall,
// broadcast and the refusals of bad input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/capture_writer.hpp"
#include "support/expected_datagrams.hpp"
#include "support/frame_builder.hpp"
#include "support/play_show.hpp"
#include "support/process_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_ports.hpp"
#include "support/udp_receiver.hpp"
#include "support/veth_namespaces.hpp"

namespace qps::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// gtest builds a new fixture for every test, so folder and receiver are not shared between tests.
// The receiver exists before a test body launches its player, so datagrams that come early wait in
// its socket until they are read.
class PlayProcess : public ::testing::Test {
 protected:
  fs::path write_show(const std::string& name, const std::vector<ShowDatagram>& show) {
    return dir_.write(name, show_capture(show));
  }

  TempDir dir_;
  UdpReceiver receiver_;
};

TEST_F(PlayProcess, FilteredRawCaptureArrivesWholeInOrderFromTheSourcePort) {
  // pcapng with two interfaces (Ethernet and raw IP), IPv4 and IPv6,
  // fragments, ARP, TCP and ICMP, and datagrams to another port.
  const std::string data = QPS_TEST_DATA;
  const std::vector<std::string> expected =
      expected_output_lines(data + "/prepare/two_link_types.udp_port_9763.expected");
  // Chosen before the launch because the port is used twice: given to the player with -s and
  // compared with the source of each datagram.
  const std::uint16_t source = free_udp_port();
  ToolProcess player(
      play_launch({"-r", data + "/prepare/two_link_types.pcapng", "-d", receiver_.address(), "-s",
                   std::to_string(source), "udp", "port", "9763"}));
  const auto got = receive(receiver_, expected.size());
  const Ending ending = player.wait(TIMEOUT);
  EXPECT_EQ(0, ending.exit_status) << player.err();
  // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(expected.size(), got.size()) << player.err();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    // The line's length and hash of the payload; the addresses are the capture's.
    const std::string& line = expected[i];
    // Finds the space before the last two fields: the inner search takes the last space, the outer
    // one the space before it. In "a b 12 ff" they are at 6 and 3, so the text from 4 on is "12
    // ff".
    const std::size_t fields = line.rfind(' ', line.rfind(' ') - 1);
    EXPECT_EQ(line.substr(fields + 1), std::to_string(got[i].payload.size()) + " " +
                                           fnv1a64_hex(std::as_bytes(std::span(got[i].payload))));
    EXPECT_EQ(source, got[i].source_port);
  }
  // The player has ended and loopback delivers at once, so a datagram too many would already be
  // queued and needs no waiting time.
  EXPECT_FALSE(receiver_.receive(milliseconds(0)).has_value());
  EXPECT_EQ(0u, after_start(player.err())
                    .find("quarlo-capture-play: " + std::to_string(expected.size()) +
                          " datagrams sent ("));
  EXPECT_NE(std::string::npos, player.err().find("; sent early: 0\n"));
}

// The speed stays text because the same string goes on the command line and, through std::stod,
// into the expected times.
struct PaceCase {
  const char* speed;
  int passes;
};

// Each pass is measured from the earliest moment it could have begun: the launch for the first,
// and the last arrival plus the pass gap for those after it. The datagram at 200 ms is then due no
// earlier than 100 ms into a pass at speed 2, and 400 ms at speed 0.5.
TEST_F(PlayProcess, ArrivalsFollowTheCaptureTimesNeverEarlyPassAfterPass) {
  // Uneven gaps, equal times and a step back in time.
  const std::vector<ShowDatagram> show = {{"a", 0},        {"bb", 80'000},  {"ccc", 80'000},
                                          {"dd", 200'000}, {"e", 170'000},  {"ff", 230'000},
                                          {"g", 400'000},  {"hhh", 410'000}};
  const fs::path capture = write_show("show.pcap", show);
  const std::vector<nanoseconds> offsets = offsets_of(show);
  constexpr milliseconds PASS_GAP{200};
  for (const PaceCase& row : {PaceCase{"1", 1}, PaceCase{"2", 3}, PaceCase{"0.5", 1}}) {
    SCOPED_TRACE(std::string("--speed ") + row.speed);
    // Taken before the process exists, so the first pass cannot have begun earlier, however long
    // the launch takes.
    const nanoseconds launched = realtime_now();
    ToolProcess player(play_launch({"-r", capture.string(), "-d", receiver_.address(), "--speed",
                                    row.speed, "--loop", std::to_string(row.passes), "--pass-gap",
                                    std::to_string(PASS_GAP.count())}));
    nanoseconds start = launched;
    for (int pass = 0; pass < row.passes; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass + 1));
      const auto got = receive(receiver_, show.size());
      // Also protects got.back() below: an empty result never equals the show, and the assertion
      // leaves the test.
      ASSERT_EQ(payloads_of(show), payloads_of(got));
      expect_never_early(got, offsets, start, std::stod(row.speed));
      // The next pass starts no earlier than the gap after this one's end.
      start = got.back().received + PASS_GAP;
    }
    const Ending ending = player.wait(TIMEOUT);
    EXPECT_EQ(0, ending.exit_status) << player.err();
    EXPECT_FALSE(receiver_.receive(milliseconds(0)).has_value());
    EXPECT_EQ(static_cast<long long>(row.passes), number_after(player.err(), "of payload) in "));
    EXPECT_NE(std::string::npos, player.err().find("; sent early: 0\n")) << player.err();
  }
}

TEST_F(PlayProcess, CaptureReplacedBetweenPassesIsPlayedAnew) {
  // What becomes of the capture before the third pass, and what that pass
  // then says.
  struct Case {
    const char* name;
    // Passed to --loop: three passes in one row, endless passes (0) in the other. Either way a
    // third pass is due, and its failure has to end the player.
    const char* loop;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(const fs::path&);
    const char* cause;
  };
  const Case cases[] = {
      {"removed", "3", [](const fs::path& path) { fs::remove(path); },
       "No such file or directory (os error 2)"},
      {"emptied", "0", [](const fs::path& path) { fs::resize_file(path, 0); }, "the file is empty"},
  };
  const std::vector<ShowDatagram> first = numbered_show(3, 20'000, "first");
  const std::vector<ShowDatagram> second = numbered_show(4, 20'000, "second");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const fs::path capture = write_show("show.pcap", first);
    // The three seconds between passes are the time in which the test has to swap or spoil the
    // file. With a short gap the next pass could open the old capture before the change. The
    // replacement is written in full under another name and then renamed, so the player never
    // meets half a file.
    ToolProcess player(play_launch({"-r", capture.string(), "-d", receiver_.address(), "--loop",
                                    row.loop, "--pass-gap", "3000"}));
    EXPECT_EQ(payloads_of(first), payloads_of(receive(receiver_, first.size())));
    // In the pause after the first pass: replaced as an editor or a copy does.
    fs::rename(write_show("new.pcap", second), capture);
    EXPECT_EQ(payloads_of(second), payloads_of(receive(receiver_, second.size())));
    // And a capture gone or empty by the third pass ends the show.
    row.change(capture);
    const Ending ending = player.wait(TIMEOUT);
    EXPECT_EQ(1, ending.exit_status);
    // What was played is told first, then what stopped it, in which pass.
    const std::string err = after_start(player.err());
    // The two finished passes count together: 3 datagrams from the first capture and 4 from the
    // second make 7.
    EXPECT_EQ(0u, err.find("quarlo-capture-play: 7 datagrams sent (")) << err;
    EXPECT_NE(std::string::npos, err.find(") in 2 passes;")) << err;
    EXPECT_TRUE(err.ends_with("\nquarlo-capture-play: pass 3: " + capture.string() + ": " +
                              row.cause + "\n"))
        << err;
  }
}

TEST_F(PlayProcess, SimplePacketBlockTakesThePreviousTime) {
  // Times in microseconds (no if_tsresol): the first and the last 300 ms
  // apart, a simple packet block without a time between them. Taken as a
  // time of its own (the epoch), it would put the last one decades away.
  const auto frame = [](const std::string& payload) {
    return text_of(ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of(payload)))));
  };
  const std::uint64_t start_us = 1'700'000'000'000'000;
  PcapngWriter writer;
  writer.interface(1)
      .enhanced_packet(0, start_us, frame("first"))
      .simple_packet(frame("untimed"))
      .enhanced_packet(0, start_us + 300'000, frame("last"));
  const nanoseconds launched = realtime_now();
  ToolProcess player(play_launch(
      {"-r", dir_.write("show.pcapng", writer.bytes()).string(), "-d", receiver_.address()}));
  const auto got = receive(receiver_, 3);
  EXPECT_EQ((std::vector<std::string>{"first", "untimed", "last"}), payloads_of(got));
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  // The expectation above has already reported a wrong number; the times are compared only when
  // there is one arrival for each offset. The packet without a time is due together with the first
  // one, which gives 0, 0 and 300 ms.
  if (got.size() == 3) {
    expect_never_early(got, {nanoseconds(0), nanoseconds(0), milliseconds(300)}, launched, 1.0);
  }
}

TEST_F(PlayProcess, PlaysToAnIpv6Destination) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  // Port 0 lets the system choose a free port. The socket is bound before the launch, and bound_to
  // reads back the address with the chosen port for the player's -d. The fixture's own receiver
  // takes no part in this test.
  const SocketAddress any = address_of("[::1]", 0);
  ASSERT_EQ(0, ::bind(socket.get(), any.get(), any.length()));
  const auto bound = SocketAddress::bound_to(socket.get());
  ASSERT_TRUE(bound.has_value());
  const std::vector<ShowDatagram> show = numbered_show(5, 10'000);
  ToolProcess player(
      play_launch({"-r", write_show("show.pcap", show).string(), "-d", bound->to_string()}));
  std::vector<std::string> got;
  while (got.size() < show.size()) {
    pollfd ready{socket.get(), POLLIN, 0};
    // Bounds the wait for each datagram: if one is lost, the loop ends and the comparison below
    // fails, rather than recv blocking the test for good.
    if (::poll(&ready, 1, static_cast<int>(TIMEOUT.count())) != 1) break;
    std::string payload(2048, '\0');
    const ssize_t size = ::recv(socket.get(), payload.data(), payload.size(), 0);
    ASSERT_GE(size, 0);
    // recv returns the datagram's size, and the buffer is cut down to it so that the strings
    // compare equal to the payloads.
    payload.resize(static_cast<std::size_t>(size));
    got.push_back(payload);
  }
  EXPECT_EQ(payloads_of(show), got);
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
}

TEST_F(PlayProcess, StallMovesTheRestOfThePassInsteadOfABurst) {
  // Sixty datagrams 50 ms apart last 59 * 50 = 2950 ms. Ten have arrived after about 450 ms, so
  // the second-long stall falls well inside the show, with most of it still to be sent.
  const std::vector<ShowDatagram> show = numbered_show(60, 50'000);
  ToolProcess player(
      play_launch({"-r", write_show("show.pcap", show).string(), "-d", receiver_.address()}));
  auto got = receive(receiver_, 10);
  ASSERT_EQ(10u, got.size());
  player.send_signal(SIGSTOP);
  const auto deadline = Clock::now() + TIMEOUT;
  // A stop signal takes effect some time after it was sent, so the state is polled until it reads
  // T, stopped. Only then does the sleep below measure a real stall.
  while (process_state(player.pid()) != 'T' && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ('T', process_state(player.pid()));
  // The stall itself: a second without the processor.
  std::this_thread::sleep_for(milliseconds(1000));
  // Read before SIGCONT, so whatever the player sends once it runs again arrives later than this.
  // A datagram that went out between the tenth arrival and the stop is earlier, which is how the
  // two groups are told apart below; the count of ten would not be exact.
  const nanoseconds resumed = realtime_now();
  player.send_signal(SIGCONT);
  const auto rest = receive(receiver_, show.size() - got.size());
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(payloads_of(show), payloads_of(got));
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_GE(number_after(player.err(), "schedule shifts: "), 1) << player.err();

  // The first datagram sent after the stall is due no earlier than the
  // resumption, and those after it keep their gaps from it.
  std::size_t first = 0;
  while (first < got.size() && got[first].received < resumed) ++first;
  // If every datagram had come before the stall there would be nothing to check, and the ranges
  // below would be empty.
  ASSERT_LT(first, got.size());
  const std::vector<ShowDatagram> after(show.begin() + static_cast<std::ptrdiff_t>(first),
                                        show.end());
  const std::vector<UdpReceiver::Datagram> arrived(got.begin() + static_cast<std::ptrdiff_t>(first),
                                                   got.end());
  expect_never_early(arrived, offsets_of(after), resumed, 1.0);
}

TEST_F(PlayProcess, SignalEndsTheShowWithItsSummary) {
  const std::vector<ShowDatagram> show = numbered_show(4, 10'000);
  ToolProcess player(play_launch({"-r", write_show("show.pcap", show).string(), "-d",
                                  receiver_.address(), "--loop", "0", "--pass-gap", "10"}));
  // Ten datagrams at four to a pass reach into the third pass, so the signal meets a show that has
  // already looped. With --loop 0 nothing but the signal brings it to an end.
  EXPECT_EQ(10u, receive(receiver_, 10).size());
  player.send_signal(SIGTERM);
  const Ending ending = player.wait(TIMEOUT);
  EXPECT_EQ(0, ending.exit_status) << player.err();
  // A lower bound only: the player may send more between the tenth arrival and the moment the
  // signal reaches it.
  EXPECT_GE(number_after(after_start(player.err()), "quarlo-capture-play: "), 10) << player.err();
  EXPECT_NE(std::string::npos, player.err().find("; sent early: 0\n")) << player.err();
}

TEST_F(PlayProcess, ProgressLineOnATerminalOnly) {
  const std::string capture = write_show("show.pcap", numbered_show(8, 100'000)).string();
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
    Launch launch = play_launch({"-r", capture, "-d", receiver_.address()});
    launch.stderr_on_terminal = terminal;
    ToolProcess player(launch);
    EXPECT_EQ(8u, receive(receiver_, 8).size());
    EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
    // Drawn in place, then cleared before the summary.
    const std::size_t line = player.err().find("\rquarlo-capture-play: pass 1 of 1, ");
    const std::size_t summary = player.err().find("quarlo-capture-play: 8 datagrams sent (");
    const std::string start = "quarlo-capture-play: playing " + capture + " to ";
    EXPECT_NE(std::string::npos, summary);
    if (terminal) {
      // Covers a missing progress line too: find then returns npos, the largest value of its type,
      // which is not less than the summary's position.
      EXPECT_LT(line, summary);
      // Searches backwards from the summary, so the clearing sequence must stand before it; one
      // that comes later does not count.
      EXPECT_NE(std::string::npos, player.err().rfind("\r\x1b[K", summary));
    } else {
      EXPECT_EQ(std::string::npos, line);
      EXPECT_EQ(0u, player.err().find(start));
      // On a pipe the summary begins right after the first line break, so the line that names the
      // capture and the destination is all that may come before it.
      EXPECT_EQ(player.err().find('\n') + 1, summary);
    }
  }
}

TEST_F(PlayProcess, RefusedDestinationIsCountedAndPlayGoesOn) {
  const std::vector<ShowDatagram> show = numbered_show(6, 10'000);
  // Nothing listens there: every datagram draws a port-unreachable.
  const std::string destination = "127.0.0.1:" + std::to_string(free_udp_port());
  ToolProcess player(
      play_launch({"-r", write_show("show.pcap", show).string(), "-d", destination}));
  const Ending ending = player.wait(TIMEOUT);
  EXPECT_EQ(0, ending.exit_status) << player.err();
  EXPECT_EQ(0u, after_start(player.err()).find("quarlo-capture-play: 6 datagrams sent ("))
      << player.err();
  // The refusal comes back after the datagram that caused it has left, and the system reports it
  // on a later call on the socket. How many of the six sends meet one depends on timing, so only
  // one is required.
  EXPECT_GE(number_after(player.err(), "send failures: "), 1) << player.err();
  EXPECT_NE(std::string::npos, player.err().find("(the last: Connection refused (os error 111))"))
      << player.err();
}

TEST_F(PlayProcess, BadInputIsOneLineAndNothingIsSent) {
  // Three datagrams 1 ms apart: the last lies at 0.002 s, the figure the --from row expects in its
  // message.
  const std::string show = write_show("show.pcap", numbered_show(3, 1000)).string();
  CapturedFrame tcp;
  // Protocol 6 is TCP, so this capture reads without an error and yet has nothing to play. That
  // sets its message apart from the row where a filter leaves nothing over.
  tcp.frame = ethernet(0x0800, ipv4({.protocol = 6}, bytes_of(std::string(20, '\0'))));
  const std::string no_udp = dir_.write("tcp.pcap", pcap_file(1, {tcp})).string();
  const std::string missing = (dir_.path() / "missing.pcap").string();
  const std::string usage_hint = "Try 'quarlo-capture-play --help' for more information.\n";
  const std::string to = receiver_.address();
  struct BadCase {
    std::vector<std::string> args;
    // The text after the program's name. When it ends in a line break it is the whole output;
    // otherwise it is only how the single line begins, as in the --at row.
    std::string expected;
  };
  const BadCase cases[] = {
      {{"-r", missing, "-d", to}, missing + ": No such file or directory (os error 2)\n"},
      {{"-r", no_udp, "-d", to}, no_udp + ": holds no UDP datagram to play\n"},
      {{"-r", show, "-d", to, "udp", "port", "7"},
       show + ": holds no UDP datagram that the filter selects\n"},
      {{"-r", show, "-d", to, "udp", "port"},
       "filter \"udp port\": can't parse filter expression: syntax error\n"},
      {{"-r", show, "-d", "127.0.0.1:x"}, "sending to 127.0.0.1:x: invalid port value\n"},
      {{"-r", show, "-d", "127.0.0.1:0"}, "sending to 127.0.0.1:0: port 0 is no port to send to\n"},
      {{"-r", show, "-d", to, "-s", "70000"}, "sending from 70000: invalid port value\n"},
      {{"-r", show, "-d", to, "--interface", "lo"},
       "sending to " + to +
           ": not a multicast group; --interface names the interface a group is sent out of\n"},
      {{"-r", show, "-d", "255.255.255.255:9"},
       "sending to 255.255.255.255:9: a broadcast address; give --broadcast to send to it\n"},
      {{"-r", show, "-d", to, "--speed", "fast"},
       "'--speed' needs a factor above 0, such as 2 or 0.5, not 'fast'\n" + usage_hint},
      {{"-r", show, "-d", to, "--loop", "-1"},
       "'--loop' needs a number of passes, 0 for ever, not '-1'\n" + usage_hint},
      {{"-r", show, "-d", to, "--ttl", "300"},
       "'--ttl' needs a number of hops from 0 to 255, not '300'\n" + usage_hint},
      {{"-r", show, "-d", to, "--pass-gap", "1s"},
       "'--pass-gap' needs a number of milliseconds, such as 500, not '1s'\n" + usage_hint},
      // The source is blamed for what the source does.
      {{"-r", show, "-d", to, "-s", "192.0.2.99:7000"},
       "sending from 192.0.2.99:7000: Cannot assign requested address (os error 99)\n"},
      {{"-r", show, "-d", to, "--ttl", "0"},
       "sending to " + to +
           ": --ttl 0 keeps datagrams on this machine, which only a multicast group allows; give "
           "1 or more\n"},
      {{"-r", show, "-d", "[ff02::1]:9763"},
       "sending to [ff02::1]:9763: a group of one link's scope; give --interface to name the "
       "link\n"},
      {{"-r", show, "-d", "[fe80::1]:9763"},
       "sending to [fe80::1]:9763: 'fe80::1' is a link-local address: give its interface too, as "
       "[fe80::1%eth0]\n"},
      {{"-r", show, "-d", "2001:db8::1:9763"},
       "sending to 2001:db8::1:9763: '2001:db8::1:9763' is ambiguous: an IPv6 address goes in "
       "brackets, as [2001:db8::1:9763] alone or [2001:db8::1]:9763 with a port\n"},
      {{"-r", show, "-d", to, "--from", "1:00"},
       show + ": --from 1:00.000 is past its last UDP datagram, at 0.002 s\n"},
      {{"-r", show, "-d", to, "--at", "2020-01-01T00:00:00Z"}, "--at 2020-01-01T00:00:00Z was "},
  };
  for (const BadCase& row : cases) {
    SCOPED_TRACE(row.expected);
    const Finished finished = run_tool(play_launch(row.args), TIMEOUT);
    EXPECT_EQ(1, finished.ending.exit_status);
    if (row.expected.ends_with("\n")) {
      EXPECT_EQ("quarlo-capture-play: " + row.expected, finished.err);
    } else {
      EXPECT_EQ(0u, finished.err.find("quarlo-capture-play: " + row.expected)) << finished.err;
      // The comparison covers only the beginning here, so the line breaks are counted to make sure
      // that nothing follows on a second line.
      EXPECT_EQ(1, std::count(finished.err.begin(), finished.err.end(), '\n')) << finished.err;
    }
    EXPECT_EQ("", finished.out);
    // Loopback delivers at once: what was sent is queued by now.
    EXPECT_FALSE(receiver_.receive(milliseconds(0)).has_value());
  }
}

TEST_F(PlayProcess, EveryDatagramUpToWhatTheFamilyCarriesIsSentAndTheRestIsTold) {
  // As captured on lo, whose MTU takes the largest datagrams: raw IP.
  const auto datagram = [](bool v6, std::size_t size, char fill) {
    const Bytes bytes = udp(8022, 9763, bytes_of(std::string(size, fill)));
    CapturedFrame frame;
    frame.frame = v6 ? ipv6({}, bytes) : ipv4({}, bytes);
    return frame;
  };
  // An IPv4 packet holds 65535 bytes, and 20 of IP header and 8 of UDP header leave 65507, so the
  // first datagram just fits. The second, with 65520, is within the IPv6 limit of 65527 but over
  // that of IPv4, where the receiver is. The small third one shows that play goes on after a
  // datagram was left out.
  const std::string capture = dir_.write("large.pcap", pcap_file(101, {datagram(false, 65507, 'a'),
                                                                       datagram(true, 65520, 'b'),
                                                                       datagram(false, 5, 'c')}))
                                  .string();
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::size_t> sizes;
  };
  // The filter drops the 5-byte datagram but selects the IPv6 one, which is why the line about one
  // datagram too large is expected in both rows.
  const Case cases[] = {{{}, {65507, 5}}, {{"greater", "60000"}, {65507}}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.filter.empty() ? "every datagram" : "greater 60000");
    std::vector<std::string> args = {"-r", capture, "-d", receiver_.address()};
    args.insert(args.end(), row.filter.begin(), row.filter.end());
    ToolProcess player(play_launch(args));
    const auto got = receive(receiver_, row.sizes.size());
    EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
    std::vector<std::size_t> sizes;
    sizes.reserve(got.size());
    for (const auto& one : got) sizes.push_back(one.payload.size());
    EXPECT_EQ(row.sizes, sizes);
    // The IPv6 one is more than IPv4 carries: left out, and told.
    EXPECT_NE(std::string::npos,
              player.err().find("quarlo-capture-play: datagrams left out: 1 too large to send "
                                "(over 65507 bytes to IPv4, 65527 to IPv6)\n"))
        << player.err();
  }
}

// Only the copy of the length at the block's end is wrong, so its packet could be read before the
// fault shows. The test demands that this packet is held back all the same: with block 91 damaged,
// 90 datagrams arrive.
struct DamageCase {
  const char* what;
  std::size_t packets;
  std::size_t damaged;  // from 1, the block whose trailing length is wrong
  bool top_speed;
};

TEST_F(PlayProcess, DatagramsReadWholeBeforeADamagedBlockAreSentAndTheDamageIsToldAfter) {
  const DamageCase cases[] = {
      {"the 91st block of 100", 100, 91, false},
      {"the 91st block of 100, at top speed", 100, 91, true},
      {"the last block's last byte", 4, 4, false},
      {"the last block's last byte, at top speed", 4, 4, true},
  };
  for (const DamageCase& row : cases) {
    SCOPED_TRACE(row.what);
    PcapngWriter writer;
    writer.interface(1);
    std::string damaged;
    for (std::size_t i = 1; i <= row.packets; ++i) {
      const std::string payload = "packet " + std::to_string(i);
      // The times advance by 1000 microseconds a packet, so a hundred packets take about 0.1 s
      // when they are paced.
      writer.enhanced_packet(
          0, 1'700'000'000'000'000 + i * 1000,
          text_of(ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of(payload))))));
      // Blocks are appended in order, so at this point the last byte written belongs to the
      // trailing length of the block to be damaged. One bit of it is flipped, and a new writer
      // takes over the altered bytes; the remaining packets, if there are more, are appended
      // behind them undamaged.
      if (i == row.damaged) {
        damaged = writer.bytes();
        damaged.back() = static_cast<char>(damaged.back() ^ 0x40);
        writer = PcapngWriter();
        writer.raw(damaged);
      }
    }
    const std::string capture = dir_.write("damaged.pcapng", writer.bytes()).string();
    std::vector<std::string> args = {"-r", capture, "-d", receiver_.address()};
    if (row.top_speed) args.emplace_back("--top-speed");
    ToolProcess player(play_launch(args));
    const auto got = receive(receiver_, row.damaged - 1);
    ASSERT_EQ(row.damaged - 1, got.size()) << player.err();
    // The last arrival is the packet right before the damaged block, so nothing was dropped from
    // the end of what had been read whole.
    EXPECT_EQ("packet " + std::to_string(row.damaged - 1), got.back().payload);
    EXPECT_EQ(1, player.wait(TIMEOUT).exit_status);
    // What was sent, then the damage, in its pass.
    const std::string err = after_start(player.err());
    EXPECT_EQ(0u, err.find("quarlo-capture-play: " + std::to_string(row.damaged - 1) +
                           " datagrams sent ("))
        << err;
    EXPECT_NE(std::string::npos, err.find("\nquarlo-capture-play: pass 1: " + capture + ": "))
        << err;
    EXPECT_NE(std::string::npos, err.find("damaged")) << err;
    EXPECT_FALSE(receiver_.receive(milliseconds(0)).has_value());
  }
}

// 10,382,400,000 s times 10^9 is about 1.04 * 10^19. That is above 2^63, about 9.2 * 10^18, and
// below 2^64, about 1.8 * 10^19, so the times fit an unsigned 64-bit number but not a signed one.
TEST_F(PlayProcess, TimesPastThe64BitNanosecondRangeKeepTheirGaps) {
  // The year 2302, nanoseconds since the epoch past 2^63: 20 ms apart.
  constexpr std::uint64_t YEAR_2302_NS = 10'382'400'000ULL * 1'000'000'000ULL;
  constexpr std::int64_t GAP_US = 20'000;
  PcapngWriter writer;
  // This interface counts in nanoseconds, unlike those made with interface(1) alone, whose times
  // are in microseconds. That is why time_us is multiplied by 1000 below.
  writer.interface(1, 0, 9);
  std::vector<ShowDatagram> show = numbered_show(5, GAP_US);
  for (const ShowDatagram& datagram : show) {
    writer.enhanced_packet(
        0, YEAR_2302_NS + static_cast<std::uint64_t>(datagram.time_us) * 1000,
        text_of(ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of(datagram.payload))))));
  }
  ToolProcess player(play_launch(
      {"-r", dir_.write("future.pcapng", writer.bytes()).string(), "-d", receiver_.address()}));
  const auto got = receive(receiver_, show.size());
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  // Also makes sure that got.front() exists. The times are then measured from the first arrival,
  // not from the launch, so the check is about the gaps between the datagrams.
  ASSERT_EQ(payloads_of(show), payloads_of(got));
  // Never before its time after the first: no burst.
  expect_never_early(got, offsets_of(show), got.front().received, 1.0);
}

TEST_F(PlayProcess, ALaterPassThatCannotBePlayedIsToldAfterTheSummary) {
  // A pcapng whose second interface has a link type the filter does not
  // compile for: its packets come in the second half of the pass.
  const std::string frame = text_of(ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of("eth")))));
  PcapngWriter writer;
  // The two packets are 10 ms apart, one for each interface. The first is Ethernet, for which the
  // filter compiles; the second is a bare IP packet without the Ethernet addresses that "ether
  // host" asks about.
  writer.interface(1).enhanced_packet(0, 1'700'000'000'000'000, frame);
  writer.interface(101).enhanced_packet(1, 1'700'000'000'010'000,
                                        text_of(ipv4({}, udp(8022, 9763, bytes_of("raw")))));
  const std::string capture = dir_.write("two.pcapng", writer.bytes()).string();
  ToolProcess player(play_launch({"-r", capture, "-d", receiver_.address(), "udp", "or", "ether",
                                  "host", "02:00:00:00:00:01"}));
  // The Ethernet packet is due first and must have gone out by the time the second link type stops
  // the pass, so the summary has one datagram to report before the error.
  EXPECT_EQ(1u, receive(receiver_, 1).size());
  EXPECT_EQ(1, player.wait(TIMEOUT).exit_status);
  const std::string err = after_start(player.err());
  EXPECT_EQ(0u, err.find("quarlo-capture-play: 1 datagram sent (")) << err;
  EXPECT_NE(std::string::npos, err.find("\nquarlo-capture-play: pass 1: filter \"udp or ether host "
                                        "02:00:00:00:00:01\" for link type RAW"))
      << err;
}

TEST_F(PlayProcess, StandardInputIsPlayedOnceAndAClosedOneIsNoEmptyCapture) {
  Launch closed = play_launch({"-r", "-", "-d", receiver_.address()});
  // Descriptor 0 is not open at all in this process, which gives an error of its own. A stream
  // that is open but at its end would look like an empty capture, and the message has to tell the
  // two apart.
  closed.stdin_closed = true;
  const Finished refused = run_tool(closed, TIMEOUT);
  EXPECT_EQ(1, refused.ending.exit_status);
  EXPECT_EQ("quarlo-capture-play: standard input: Bad file descriptor (os error 9)\n", refused.err);
  // What was read from standard input cannot be read again for a second pass, so looping is
  // refused with an error.
  const Finished looped = run_tool(play_launch({"-r", "-", "--loop", "0"}), TIMEOUT);
  EXPECT_EQ(1, looped.ending.exit_status);
  EXPECT_EQ(0u, looped.err.find("quarlo-capture-play: '-r -' plays standard input once: "))
      << looped.err;
}

// Whether process `pid` waits for a FIFO's other end to open it, within
// the tests' deadline.
bool waits_for_a_fifo(pid_t pid) {
  const auto waiting = [pid] {
    // wchan names the kernel function in which the process sleeps, and the open of a FIFO sleeps
    // in this one until the other end is opened. If the file cannot be read, the name stays empty
    // and the process counts as not waiting yet.
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string function;
    std::getline(wchan, function);
    return function == "wait_for_partner";
  };
  const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
  while (!waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Asked once more after the loop, so a process that gets there just as the deadline passes still
  // counts.
  return waiting();
}

TEST_F(PlayProcess, ASignalWhileAFifoIsOpenedEndsTheShowInOrder) {
  const fs::path fifo = dir_.path() / "show.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string capture = show_capture(numbered_show(3, 1000));
  ToolProcess player(play_launch(
      {"-r", fifo.string(), "-d", receiver_.address(), "--loop", "2", "--pass-gap", "10"}));
  // The first pass's open is fed a capture; the second's is interrupted.
  ASSERT_TRUE(waits_for_a_fifo(player.pid()));
  {
    // Opening the FIFO for writing releases the player's open, and the end of this scope closes
    // it, which the player reads as the end of the capture. Without the scope the first pass would
    // go on waiting for more bytes.
    std::ofstream writer(fifo, std::ios::binary);
    writer << capture;
  }
  EXPECT_EQ(3u, receive(receiver_, 3).size());
  // The second pass opens the same path and finds no writer, so it blocks again. Waiting for that
  // state makes sure the signal interrupts an open and not the sending or the pause before it.
  ASSERT_TRUE(waits_for_a_fifo(player.pid()));
  player.send_signal(SIGTERM);
  const Ending ending = player.wait(TIMEOUT);
  EXPECT_EQ(0, ending.exit_status) << player.err();
  EXPECT_EQ(0u, after_start(player.err()).find("quarlo-capture-play: 3 datagrams sent ("))
      << player.err();
  EXPECT_NE(std::string::npos, player.err().find(") in 1 pass;")) << player.err();

  // And the first pass's open, before anything was read.
  ToolProcess waiting(play_launch({"-r", fifo.string(), "-d", receiver_.address()}));
  ASSERT_TRUE(waits_for_a_fifo(waiting.pid()));
  waiting.send_signal(SIGINT);
  EXPECT_EQ(0, waiting.wait(TIMEOUT).exit_status) << waiting.err();
  // Compared with the whole error output, not with what follows a start line: the capture was
  // never opened, so the summary must be the first thing printed.
  EXPECT_EQ(0u, waiting.err().find("quarlo-capture-play: 0 datagrams sent (")) << waiting.err();
}

TEST_F(PlayProcess, WhatTheCaptureHeldThatCannotBePlayedIsTold) {
  // A good datagram; one cut by the snap length; a fragment without the
  // rest; a last record cut off while written.
  CapturedFrame good;
  good.frame = ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of("good"))));
  CapturedFrame cut;
  cut.frame = ethernet(0x0800, ipv4({}, udp(8022, 9763, bytes_of(std::string(100, 'x')))));
  // The original length is noted before 50 bytes are taken off the end. A record that holds fewer
  // bytes than its original length is what a snap length leaves behind.
  cut.original_length = static_cast<std::uint32_t>(cut.frame.size());
  cut.frame.resize(cut.frame.size() - 50);
  CapturedFrame fragment;
  // Only the first of the fragments goes into the capture, so the datagram can never be put
  // together.
  fragment.frame = ethernet(
      0x0800,
      ipv4_fragments({.identification = 7}, udp(8022, 9763, bytes_of(std::string(64, 'f'))), 32)
          .front());
  std::string capture = pcap_file(1, {good, cut, fragment, good});
  // Three bytes off the end of the file leave the second good record incomplete. That is why the
  // capture, although it holds the good frame twice, yields one datagram and a note about its last
  // record.
  capture.resize(capture.size() - 3);
  const std::string path = dir_.write("left.pcap", capture).string();
  ToolProcess player(play_launch({"-r", path, "-d", receiver_.address()}));
  EXPECT_EQ(1u, receive(receiver_, 1).size());
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_NE(std::string::npos,
            player.err().find("quarlo-capture-play: datagrams left out: 1 cut by the snap length, "
                              "1 incomplete (fragments missing)\n"))
      << player.err();
  EXPECT_NE(std::string::npos,
            player.err().find("quarlo-capture-play: " + path +
                              " ends inside its last record (cut off while it was written); "
                              "everything before it was played\n"))
      << player.err();
}

TEST_F(PlayProcess, APassCutShortIsNotCountedAsPlayed) {
  // The second datagram is due 30 s after the first, so the signal sent right after the first
  // arrival surely falls between them. The summary's 5 bytes are the payload "first".
  const std::vector<ShowDatagram> show = {{"first", 0}, {"second", 30'000'000}};
  ToolProcess player(
      play_launch({"-r", write_show("show.pcap", show).string(), "-d", receiver_.address()}));
  EXPECT_EQ(1u, receive(receiver_, 1).size());
  player.send_signal(SIGTERM);
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_EQ(0u, after_start(player.err())
                    .find("quarlo-capture-play: 1 datagram sent (5 bytes of payload) in 0 passes "
                          "and 1 cut short; "))
      << player.err();
}

TEST_F(PlayProcess, APrivilegedSourcePortIsRefusedAsSuch) {
  // As a user without the privilege: root's is dropped.
  std::vector<std::string> args = {"-r", write_show("show.pcap", numbered_show(2, 1000)).string(),
                                   "-d", receiver_.address(),
                                   "-s", "80"};
  Launch launch = play_launch(args);
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to drop root";
    // The others may read what the test made.
    fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(dir_.path() / "show.pcap", fs::perms::others_read, fs::perm_options::add);
    // The order counts: first the options of setpriv, then the program it starts, then the
    // player's own arguments, which are already in the list. User 65534 does not own the test's
    // folder, hence the wider permissions set above.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                               "--inh-caps=-all", QPS_PLAY_BINARY});
    launch = launch_of("/usr/bin/setpriv", args);
  }
  std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // The usual limit, which stands when the file cannot be opened, because the read then leaves the
  // variable as it is.
  int first_free = 1024;
  start >> first_free;
  // The port needs a privilege only while the limit is above 80. On a machine that sets it lower
  // the bind would succeed and there would be no refusal to test.
  if (first_free <= 80) GTEST_SKIP() << "port 80 takes no privilege here";
  const Finished finished = run_tool(launch, TIMEOUT);
  EXPECT_EQ(1, finished.ending.exit_status);
  EXPECT_EQ(
      "quarlo-capture-play: sending from 0.0.0.0:80: Permission denied (os error 13); a port "
      "below 1024 takes root or the CAP_NET_BIND_SERVICE capability\n",
      finished.err);
}

// The payload of each record of a recording: its length and hash, as in
// the lines of prepared_capture_lines().
std::vector<std::string> payload_fields(const std::vector<std::string>& lines) {
  std::vector<std::string> fields;
  fields.reserve(lines.size());
  for (const std::string& line : lines) {
    // Cuts after the space before the last two fields, so "a b 5 9f" gives "5 9f". A line of just
    // two fields has no such space: the search returns npos, adding 1 wraps it to 0, and the whole
    // line is kept.
    fields.push_back(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
  }
  return fields;
}

struct GroupCase {
  const char* what;
  std::string destination;  // where side a plays to
  std::string listen;       // where side b records
  bool joins;               // --interface for both
  // Such a row also starts the player once without --broadcast, to see that it is refused, before
  // the real run.
  bool broadcast;
};

TEST(PlayNamespaces, RecorderOnOneSideRecordsExactlyWhatThePlayerSendsOnTheOther) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  TempDir dir;
  const std::vector<ShowDatagram> show = numbered_show(5, 5'000, "group");
  const std::string capture = dir.write("show.pcap", show_capture(show)).string();
  std::vector<std::string> expected;
  expected.reserve(show.size());
  for (const ShowDatagram& datagram : show) {
    expected.push_back(std::to_string(datagram.payload.size()) + " " +
                       fnv1a64_hex(std::as_bytes(std::span(datagram.payload))));
  }
  const GroupCase cases[] = {
      {"IPv4 group", "239.1.2.3:9763", "239.1.2.3:9763", true, false},
      {"IPv6 group", "[ff15::7]:9763", "[ff15::7]:9763", true, false},
      {"IPv4 broadcast", "198.18.7.255:9763", "9763", false, true},
      // A scope by the interface's name, as ping takes it.
      {"IPv6 link-local", "[fe80::7:2%" + sides.a_link() + "]:9763", "[::]:9763", false, false},
  };
  for (const GroupCase& row : cases) {
    SCOPED_TRACE(row.what);
    const fs::path out = dir.path() / (std::string(row.what) + ".pcap");
    // The recorder stops by itself after ten datagrams. The show has five, so ten are two rounds
    // of it, and every datagram is recorded whatever point the recording begins at.
    std::vector<std::string> record_args = {"-w", out.string(), "-l", row.listen, "--count", "10"};
    std::vector<std::string> play_args = {"-r",     capture, "-d",         row.destination,
                                          "--loop", "0",     "--pass-gap", "10"};
    if (row.joins) {
      record_args.insert(record_args.end(), {"--interface", sides.b_link()});
      play_args.insert(play_args.end(), {"--interface", sides.a_link()});
    }
    if (row.broadcast) {
      // Refused without the permission, before anything is sent.
      const Finished refused = run_tool(sides.in_a(play_launch(play_args)), TIMEOUT);
      EXPECT_EQ(1, refused.ending.exit_status);
      EXPECT_EQ("quarlo-capture-play: sending to " + row.destination +
                    ": a broadcast address; give --broadcast to send to it\n",
                refused.err);
      play_args.emplace_back("--broadcast");
    }
    ToolProcess recorder(sides.in_b(launch_of(QPS_RECORD_BINARY, record_args)));
    // Played until the recorder has its count: it may join after the first
    // datagrams went out.
    ToolProcess player(sides.in_a(play_launch(play_args)));
    // The recorder is awaited first because the player loops without end and stops only at the
    // signal below. In the other order the player might be stopped before the recorder had its
    // ten.
    const Ending recorded = recorder.wait(TIMEOUT);
    player.send_signal(SIGTERM);
    const Ending played = player.wait(TIMEOUT);
    EXPECT_EQ(0, recorded.exit_status) << recorder.err();
    EXPECT_EQ(0, played.exit_status) << player.err();
    // Ten datagrams in the show's order, from wherever the recording began.
    const std::vector<std::string> got = payload_fields(prepared_capture_lines(out));
    // Must hold before got.front() is used to find the place in the show where the recording
    // began.
    ASSERT_EQ(10u, got.size()) << recorder.err();
    const auto first = std::find(expected.begin(), expected.end(), got.front());
    ASSERT_NE(expected.end(), first);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto at = static_cast<std::size_t>(first - expected.begin()) + i;
      // The index wraps at the end of the show: a recording that begins with the fourth datagram
      // is compared with the entries 3, 4, 0, 1 and so on. A datagram lost or swapped puts every
      // later record out of step.
      EXPECT_EQ(expected[at % expected.size()], got[i]) << "record " << i;
    }
  }
}

// The source address taken away for half a second mid-show: what the system
// refused is counted as failed, not as sent.
TEST(PlayNamespaces, OnlyWhatTheSystemTookCountsAsSent) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  const std::unique_ptr<UdpReceiver> receiver = sides.receiver_in_b();
  ASSERT_TRUE(receiver != nullptr);
  const std::vector<std::string> source_address = {"address", "add", "198.18.7.10/24", "dev",
                                                   sides.a_link()};
  // The test adds this address itself, so that it can take it away and put it back with the same
  // arguments; the removal differs only in its second word.
  ASSERT_TRUE(sides.ip_in_a(source_address));
  TempDir dir;
  // Twenty datagrams 5 ms apart take 95 ms, and the next pass follows 10 ms later. Several passes
  // therefore fall into the half second without the address, which gives the system plenty of
  // sends to refuse.
  const std::string capture =
      dir.write("show.pcap", show_capture(numbered_show(20, 5'000, "moved"))).string();
  ToolProcess player(
      sides.in_a(play_launch({"-r", capture, "-d", receiver->address(), "-s", "198.18.7.10:7000",
                              "--loop", "0", "--pass-gap", "10"})));
  // Sending, then refused while the address is gone, then sending again.
  std::size_t received = receive(*receiver, 10).size();
  ASSERT_EQ(10u, received) << "the show did not start";
  std::vector<std::string> removal = source_address;
  removal[1] = "del";
  ASSERT_TRUE(sides.ip_in_a(removal));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(sides.ip_in_a(source_address));
  // These arrivals belong to the time after the address came back, or were still queued from
  // before it went.
  received += receive(*receiver, 10).size();
  player.send_signal(SIGTERM);
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  const long long sent = number_after(after_start(player.err()), "quarlo-capture-play: ");
  // Twenty datagrams have arrived if both waits were fulfilled, so a smaller number in the summary
  // would mean that the player counts too few.
  ASSERT_GE(sent, 20) << player.err();
  // Whatever the player took for sent and had not yet come.
  if (static_cast<long long>(received) < sent) {
    // The condition above keeps this unsigned difference from wrapping around when more has
    // arrived than the player claims.
    received += receive(*receiver, static_cast<std::size_t>(sent) - received).size();
  }
  // Equality checks both directions: refused datagrams counted as sent would make the player's
  // number too high, and delivered ones counted as failed would make it too low.
  EXPECT_EQ(sent, static_cast<long long>(received)) << player.err();
  EXPECT_GT(number_after(player.err(), "send failures: "), 0) << player.err();
}

}  // namespace
}  // namespace qps::testing
