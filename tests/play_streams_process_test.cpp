// quarlo-capture-play playing a show of several streams: each datagram to
// its own destination and from its own port, a part of the capture, a
// start on cue, and what a service manager is told.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/expected_datagrams.hpp"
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

// Two streams interleaved, `count` datagrams each, 10 ms apart: "a 0",
// "b 0", "a 1", ..., to `to_a` and `to_b` ("ADDR:PORT"), from ports 40001
// and 40002.
std::vector<ShowDatagram> two_streams(std::size_t count, const std::string& to_a,
                                      const std::string& to_b) {
  // Even indices belong to stream a and odd ones to b, and i / 2 numbers the datagrams within a
  // stream. With i = 3 the payload is "b 1", at 30,000 us, from port 40002. The two streams share
  // one clock, so datagrams of the same stream are 20 ms apart.
  std::vector<ShowDatagram> show;
  for (std::size_t i = 0; i < 2 * count; ++i) {
    const bool a = i % 2 == 0;
    const std::string& to = a ? to_a : to_b;
    ShowDatagram datagram;
    datagram.payload = std::string(a ? "a " : "b ") + std::to_string(i / 2);
    datagram.time_us = static_cast<std::int64_t>(i) * 10'000;
    datagram.destination = to.substr(0, to.rfind(':'));
    datagram.destination_port = static_cast<std::uint16_t>(std::stoi(to.substr(to.rfind(':') + 1)));
    datagram.source_port = a ? 40001 : 40002;
    show.push_back(datagram);
  }
  return show;
}

// The payloads of `show` that went to `to`.
std::vector<std::string> payloads_to(const std::vector<ShowDatagram>& show, const std::string& to) {
  std::vector<std::string> payloads;
  for (const ShowDatagram& datagram : show) {
    // The comparison is on the joined text, so `to` must be spelled just as the show spells it. An
    // address that no datagram has gives an empty list, not an error.
    if (datagram.destination + ":" + std::to_string(datagram.destination_port) == to) {
      payloads.push_back(datagram.payload);
    }
  }
  return payloads;
}

// GoogleTest makes a new fixture object for each test, so every test has a folder of its own and
// shows of the same name do not meet.
class PlayStreams : public ::testing::Test {
 protected:
  // The name is the same on every call, and the tests rely on it: expected messages are built from
  // the folder's path and "/show.pcap". The loops below wait for one player to end before they
  // write the next row's show.
  std::string write_show(const std::vector<ShowDatagram>& show) {
    return dir_.write("show.pcap", show_capture(show)).string();
  }

  TempDir dir_;
};

// The receivers stay the same for every row; what changes is where the capture claims the streams
// went, and the options that must bring them from there to the receivers.
struct DestinationCase {
  const char* what;
  std::vector<std::string> options;
  std::string captured_a, captured_b;  // where the capture says they went
};

// Two receivers on different loopback addresses stand for two destinations. Each row gets the same
// six datagrams to them by another route through -d, --keep-destinations and --map, and the
// summary must then count each stream apart.
TEST_F(PlayStreams, EachDatagramGoesToItsOwnDestinationAndEachStreamIsCounted) {
  // The ports are read back from the receivers and worked into the captured addresses and the
  // options, so no row depends on a fixed port being free.
  UdpReceiver a(0, "127.0.0.1");
  UdpReceiver b(0, "127.0.0.2");
  const std::string port_a = std::to_string(a.port());
  const std::string port_b = std::to_string(b.port());
  const DestinationCase cases[] = {
      {"its captured port on the host given",
       {"-d", "127.0.0.1", "--map", "198.18.0.3=127.0.0.2"},
       "198.18.0.2:" + port_a,
       "198.18.0.3:" + port_b},
      {"as captured", {"--keep-destinations"}, a.address(), b.address()},
      {"as captured, in a configuration's words", {"-d", "*"}, a.address(), b.address()},
      {"a LAN show onto loopback",
       {"--keep-destinations", "--map", "10.0.0.7=127.0.0.2", "--map", "10.0.0.0/8=127.0.0.1"},
       "10.1.2.3:" + port_a,
       "10.0.0.7:" + port_b},
      {"ports moved up by one",
       {"--keep-destinations", "--map", "127.0.0.1:" + std::to_string(a.port() - 1) + "=:" + port_a,
        "--map", ":" + std::to_string(b.port() - 1) + "=:" + port_b},
       "127.0.0.1:" + std::to_string(a.port() - 1),
       "127.0.0.2:" + std::to_string(b.port() - 1)},
  };
  for (const DestinationCase& row : cases) {
    SCOPED_TRACE(row.what);
    const std::vector<ShowDatagram> show = two_streams(3, row.captured_a, row.captured_b);
    std::vector<std::string> args = {"-r", write_show(show)};
    // The row's options follow -r, so a row lists only what differs from the others.
    args.insert(args.end(), row.options.begin(), row.options.end());
    ToolProcess player(play_launch(args));
    // The expected payloads are picked by the captured address, not the receiver's own, since
    // under --map the two differ. Comparing whole lists also checks the order within a stream.
    EXPECT_EQ(payloads_to(show, row.captured_a), payloads_of(receive(a, 3)));
    EXPECT_EQ(payloads_to(show, row.captured_b), payloads_of(receive(b, 3)));
    EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
    // Both named before the show, both counted after it.
    const std::string& err = player.err();
    // A find result of 0 means the text stands at the very start of standard error, so nothing may
    // be printed before this line.
    EXPECT_EQ(0u, err.find("quarlo-capture-play: playing " + dir_.path().string() +
                           "/show.pcap to " + a.address() + " and " + b.address() + "\n"))
        << err;
    for (const UdpReceiver* receiver : {&a, &b}) {
      // Each payload, such as "a 0", is 3 bytes long, so three of them make the 9 bytes. The
      // search covers the whole text, so the order of the two lines is left open.
      EXPECT_NE(std::string::npos, err.find("quarlo-capture-play: to " + receiver->address() +
                                            ": 3 datagrams (9 bytes); failures: 0\n"))
          << err;
    }
    // The player has ended by now, so there is nothing to wait for: a datagram sent twice or to
    // the wrong receiver would be queued already. It would otherwise also spoil the next row,
    // which uses the same sockets.
    EXPECT_FALSE(a.receive(milliseconds(0)).has_value());
    EXPECT_FALSE(b.receive(milliseconds(0)).has_value());
  }
}

// Runs the show once with both streams sent to a single receiver and once with each sent to its
// own. The source port must follow the stream in both, even when the destination no longer tells
// the streams apart.
TEST_F(PlayStreams, EachStreamFromItsCapturedSourcePort) {
  UdpReceiver a(0, "127.0.0.1");
  UdpReceiver b(0, "127.0.0.2");
  const std::vector<ShowDatagram> show = two_streams(2, a.address(), b.address());
  // To one destination, or to each stream's own.
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-d", a.address()}, std::vector<std::string>{"-d", "*"}}) {
    std::vector<std::string> args = {"-r", write_show(show), "--keep-source-ports"};
    args.insert(args.end(), where.begin(), where.end());
    ToolProcess player(play_launch(args));
    // where[1] is the value given to -d. With an address all four datagrams reach `a`; with "*"
    // each receiver gets two.
    const bool one = where[1] != "*";
    // Keyed by payload, which is unique across both streams, so the order of arrival and the
    // receiver do not matter. A lost datagram leaves its key out and the comparison below fails.
    std::map<std::string, std::uint16_t> sources;
    for (const auto& got : receive(a, one ? 4 : 2)) sources[got.payload] = got.source_port;
    if (!one) {
      for (const auto& got : receive(b, 2)) sources[got.payload] = got.source_port;
    }
    EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
    EXPECT_EQ((std::map<std::string, std::uint16_t>{
                  {"a 0", 40001}, {"a 1", 40001}, {"b 0", 40002}, {"b 1", 40002}}),
              sources)
        << player.err();
    EXPECT_NE(std::string::npos, player.err().find(", each from its captured source port\n"));
  }
}

// Each row leaves a different obstacle standing, and the refusal must come before the first
// datagram goes out, with exit status 1 and nothing on standard error but the one message.
TEST_F(PlayStreams, WhatCannotBeSentToIsRefusedBeforeAnythingIsSent) {
  UdpReceiver receiver;
  const std::string here = receiver.address();
  // Only "d" can be sent as captured, and it goes to the receiver. A player that sent what it
  // could and complained about the rest would be caught by it.
  const std::vector<ShowDatagram> nowhere = {{"a", 0, "0.0.0.0", 9763},
                                             {"b", 10, "198.18.0.2", 0},
                                             {"c", 20, "0.0.0.0", 9763},
                                             {"d", 30, "127.0.0.1", receiver.port()}};
  const std::string show = write_show(nowhere);
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The first row counts "b" for port 0 and "a" and "c" for 0.0.0.0. In the second -d replaces
  // every address, so only port 0 is left. The third maps both away but onto a broadcast address.
  // In the last everything can be sent, yet --interface has no multicast group to apply to.
  const Case cases[] = {
      {{"-r", show, "--keep-destinations"},
       show + ": 1 datagram to port 0 and 2 datagrams to 0.0.0.0 or :: captured, where nothing can "
              "be sent; give them a destination with --map, as --map :0=:9763 or --map "
              "0.0.0.0=127.0.0.1\n"},
      {{"-r", show, "-d", "127.0.0.1"},
       show + ": 1 datagram to port 0 captured, where nothing can be sent; give them a destination "
              "with --map, as --map :0=:9763 or --map 0.0.0.0=127.0.0.1\n"},
      {{"-r", show, "--keep-destinations", "--map", "0.0.0.0=255.255.255.255", "--map", ":0=:9"},
       "sending to 255.255.255.255:9763: a broadcast address; give --broadcast to send to it\n"},
      {{"-r", show, "--keep-destinations", "--map", "0.0.0.0=127.0.0.1", "--map", ":0=:9",
        "--interface", "lo"},
       show + ": sends to no multicast group; --interface names the interface groups are sent "
              "out of\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expected);
    const Finished finished = run_tool(play_launch(row.args), TIMEOUT);
    EXPECT_EQ(1, finished.ending.exit_status);
    // The whole of standard error is compared, so an additional line fails the test as much as a
    // wrong one.
    EXPECT_EQ("quarlo-capture-play: " + row.expected, finished.err);
    EXPECT_FALSE(receiver.receive(milliseconds(0)).has_value());
  }
}

TEST_F(PlayStreams, APartOfTheCaptureLoopsFromItsFirstDatagram) {
  UdpReceiver receiver;
  // Ten datagrams 100 ms apart; the part from 0.25 s to 0.55 s holds the
  // 4th to the 6th.
  const std::vector<ShowDatagram> show = numbered_show(10, 100'000);
  const std::vector<std::string> payloads = payloads_of(show);
  // The datagrams lie at 0, 100, 200 ms and so on. Index 3 at 300 ms is the first at or after 250
  // ms, and index 5 at 500 ms the last before 550 ms; the end iterator, begin + 6, is not
  // included.
  const std::vector<std::string> part(payloads.begin() + 3, payloads.begin() + 6);
  // Taken before the process exists, so it is a lower bound for the first pass however long the
  // launch takes.
  const nanoseconds launched = realtime_now();
  ToolProcess player(play_launch({"-r", write_show(show), "-d", receiver.address(), "--from",
                                  "0.25", "--to", "0:00.55", "--loop", "2", "--pass-gap", "50"}));
  const auto first = receive(receiver, 3);
  const auto second = receive(receiver, 3);
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_EQ(part, payloads_of(first));
  EXPECT_EQ(part, payloads_of(second));
  // Each pass keeps the part's gaps, from its first datagram.
  const std::vector<ShowDatagram> played(show.begin() + 3, show.begin() + 6);
  expect_never_early(first, offsets_of(played), launched, 1.0);
  // back() needs at least one element, so when the first pass brought nothing the check is left
  // out, and the comparisons above report the failure. The second pass is measured from the first
  // one's last arrival plus the 50 ms of --pass-gap.
  if (!first.empty()) {
    expect_never_early(second, offsets_of(played), first.back().received + milliseconds(50), 1.0);
  }
  EXPECT_FALSE(receiver.receive(milliseconds(0)).has_value());
}

TEST_F(PlayStreams, AtStartsTheShowAtTheWallClockTimeGiven) {
  UdpReceiver receiver;
  const std::vector<ShowDatagram> show = numbered_show(3, 20'000);
  // Far enough ahead for a busy machine to have the player waiting.
  const nanoseconds at = realtime_now() + milliseconds(1500);
  // Adding a full second to the nanoseconds and dropping the leading 1 keeps the zeros in front. A
  // rest of 5,000,000 ns becomes "1005000000" and then "005000000"; plain to_string would give
  // "5000000", which after the point reads as half a second.
  const std::string at_text = "@" + std::to_string(at.count() / 1'000'000'000) + "." +
                              std::to_string(1'000'000'000 + at.count() % 1'000'000'000).substr(1);
  Launch launch = play_launch({"-r", write_show(show), "-d", receiver.address(), "--at", at_text});
  // The countdown checked at the end is for a terminal, so standard error has to be one here.
  launch.stderr_on_terminal = true;
  ToolProcess player(launch);
  const auto got = receive(receiver, show.size());
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  // Stops the test on a mismatch, since the timing check below sets the arrivals against the
  // show's offsets.
  ASSERT_EQ(payloads_of(show), payloads_of(got));
  expect_never_early(got, offsets_of(show), at, 1.0);
  EXPECT_NE(std::string::npos, player.err().find("quarlo-capture-play: started at "))
      << player.err();
  EXPECT_NE(std::string::npos, player.err().find(" after the time --at gave")) << player.err();
  // A terminal shows the countdown meanwhile.
  EXPECT_NE(std::string::npos, player.err().find("\rquarlo-capture-play: starts in "))
      << player.err();
}

// Whether a socket of this machine is bound to UDP port `port` of
// 127.0.0.1, as /proc tells: asked by binding it, the test would hold it
// for a moment itself.
bool port_taken(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  // Eight digits, a colon, four digits and the terminator take 14 bytes, so the text fits.
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(table, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PlayStreams, WaitForStartsTheShowWhenTheCueComes) {
  UdpReceiver receiver;
  const std::vector<ShowDatagram> show = numbered_show(3, 10'000);
  const std::uint16_t cue = free_udp_port();
  const std::string cue_at = "127.0.0.1:" + std::to_string(cue);
  ToolProcess player(
      play_launch({"-r", write_show(show), "-d", receiver.address(), "--wait-for", cue_at}));
  // The cue may be sent only once the player has bound its port, as a datagram to an unbound port
  // is lost and the show would never start. The deadline keeps a player that fails to bind from
  // hanging the test.
  const auto deadline = Clock::now() + TIMEOUT;
  while (!port_taken(cue) && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(port_taken(cue));
  // A port of its own in use is one line, and nothing is sent.
  const Finished taken = run_tool(
      play_launch({"-r", write_show(show), "-d", receiver.address(), "--wait-for", cue_at}),
      TIMEOUT);
  // A second player with the same cue port must fail while the first goes on waiting undisturbed;
  // the first one still plays the show below.
  EXPECT_EQ(1, taken.ending.exit_status);
  EXPECT_EQ("quarlo-capture-play: waiting for a datagram to " + cue_at +
                ": Address already in use (os error 98)\n",
            taken.err);
  // Waiting: nothing has come yet.
  EXPECT_FALSE(receiver.receive(milliseconds(0)).has_value());
  // Read before the cue is sent, so no datagram of the show can rightly arrive earlier than this
  // plus its offset.
  const nanoseconds cued = realtime_now();
  UniqueFd controller(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = loopback_address(cue);
  ASSERT_EQ(
      2, ::sendto(controller.get(), "go", 2, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  const auto got = receive(receiver, show.size());
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  ASSERT_EQ(payloads_of(show), payloads_of(got));
  expect_never_early(got, offsets_of(show), cued, 1.0);
  EXPECT_NE(std::string::npos, player.err().find(", when a datagram comes to " + cue_at + "\n"))
      << player.err();
}

// A socket standing in for the service manager's: what the player tells it.
class NotifySocket {
 public:
  // Binding creates the socket's file at `path`, so the object must be built before the player
  // starts, or the player has nothing to send to.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // std::string::copy adds no terminator. The zeroed structure and the limit of one byte less
    // than the field leave one in place, but a path must be shorter than sun_path to arrive whole.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(0,
              ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  }
  // The next message, or empty when none comes in time.
  std::string next(milliseconds timeout) {
    pollfd ready{socket_.get(), POLLIN, 0};
    // poll returns 1 only when the socket is ready; a timeout (0) and an error (-1) both come back
    // as an empty string.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return {};
    // On a datagram socket one recv takes exactly one message, so messages are never joined; one
    // beyond 4096 bytes would be cut. A failed recv gives -1 and so an empty string.
    std::string message(4096, '\0');
    const ssize_t size = ::recv(socket_.get(), message.data(), message.size(), 0);
    message.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return message;
  }

 private:
  fs::path path_;
  UniqueFd socket_;
};

TEST_F(PlayStreams, AServiceManagerIsToldItIsReadyHowItGoesAndThatItStillWorks) {
  UdpReceiver receiver;
  NotifySocket manager(dir_.path() / "notify");
  // Forty datagrams 50 ms apart last 1.95 s, several times the 0.4 s watchdog interval set below,
  // so keep-alives and statuses fall due while the show still plays.
  Launch launch =
      play_launch({"-r", write_show(numbered_show(40, 50'000)), "-d", receiver.address()});
  launch.environment = {"NOTIFY_SOCKET=" + (dir_.path() / "notify").string(),
                        "WATCHDOG_USEC=400000"};
  ToolProcess player(launch);
  // READY first; then a status and the watchdog's keep-alive as it plays.
  EXPECT_EQ("READY=1", manager.next(TIMEOUT));
  bool status = false;
  bool alive = false;
  bool playing = false;
  // Statuses and keep-alives may come in any order, so messages are read until each kind was seen.
  // An empty one means silence for the whole timeout and ends the loop; the three checks after it
  // then show which kind was missing.
  while (!(status && alive && playing)) {
    const std::string message = manager.next(TIMEOUT);
    if (message.empty()) break;
    status = status || message.starts_with("STATUS=");
    // A status sent outside playing need not have this form, so it counts only towards `status`;
    // one that matches sets both.
    playing = playing || (message.starts_with("STATUS=pass 1 of 1: ") &&
                          message.find(" sent, 0 failed, lateness p99 ") != std::string::npos);
    alive = alive || message == "WATCHDOG=1";
  }
  EXPECT_TRUE(status);
  EXPECT_TRUE(playing);
  EXPECT_TRUE(alive);
  // The datagrams were left queued in the receiver's socket while the manager's messages were
  // read, and are collected only now.
  EXPECT_EQ(40u, receive(receiver, 40).size());
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
}

struct GroupStreamsCase {
  const char* what;
  std::vector<std::string> play;  // options besides -r and --keep-destinations
};

// One player on side a sends to a multicast group and to a host, and a recorder on side b listens
// for each. The recordings are then compared with the show by payload size and hash, allowing each
// to begin anywhere in the looped show.
TEST(PlayStreamsNamespaces, UnicastAndGroupsFromOneProcess) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  TempDir dir;
  // A group and a host on the other side, each a stream.
  const std::vector<ShowDatagram> show = two_streams(3, "239.1.2.3:9763", "198.18.7.2:9764");
  const std::string capture = dir.write("show.pcap", show_capture(show)).string();
  const fs::path to_group = dir.path() / "group.pcap";
  const fs::path to_host = dir.path() / "host.pcap";
  ToolProcess group(
      sides.in_b(launch_of(QPS_RECORD_BINARY, {"-w", to_group.string(), "-l", "239.1.2.3:9763",
                                               "--interface", sides.b_link(), "--count", "3"})));
  ToolProcess host(sides.in_b(
      launch_of(QPS_RECORD_BINARY, {"-w", to_host.string(), "-l", "9764", "--count", "3"})));
  // Played until both have their count: they may listen after the first
  // datagrams went out.
  ToolProcess player(sides.in_a(play_launch({"-r", capture, "--keep-destinations", "--interface",
                                             sides.a_link(), "--loop", "0", "--pass-gap", "10"})));
  EXPECT_EQ(0, group.wait(TIMEOUT).exit_status) << group.err();
  EXPECT_EQ(0, host.wait(TIMEOUT).exit_status) << host.err();
  // The recorders end by themselves after three datagrams, but --loop 0 keeps the player going, so
  // it has to be stopped. SIGTERM must lead to an orderly exit with status 0, not death by the
  // signal.
  player.send_signal(SIGTERM);
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_NE(std::string::npos, player.err().find(" to 239.1.2.3:9763 and 198.18.7.2:9764"))
      << player.err();
  // Each stream whole and in order where it was sent: the group's and the
  // host's, from wherever each recording began.
  for (const auto& [path, to] :
       {std::pair{to_group, "239.1.2.3:9763"}, std::pair{to_host, "198.18.7.2:9764"}}) {
    SCOPED_TRACE(to);
    std::vector<std::string> expected;
    // Each payload becomes "size hash", the form in which the last two fields of a prepared
    // capture line give it; "a 0" starts with "3 ".
    for (const std::string& payload : payloads_to(show, to)) {
      expected.push_back(std::to_string(payload.size()) + " " +
                         fnv1a64_hex(std::as_bytes(std::span(payload))));
    }
    std::vector<std::string> got;
    for (const std::string& line : prepared_capture_lines(path)) {
      // The inner rfind finds the last space and the outer one the space before it, so the rest of
      // the line from there is its last two fields. "x 3 h" gives "3 h".
      got.push_back(line.substr(line.rfind(' ', line.rfind(' ') - 1) + 1));
    }
    // front() below needs an element, so a short recording must end the test here.
    ASSERT_EQ(3u, got.size()) << path;
    const auto first = std::find(expected.begin(), expected.end(), got.front());
    ASSERT_NE(expected.end(), first);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The index wraps round because the show repeats. A recording that began with the second
      // datagram has first at 1 and is compared with 1, 2 and 0.
      EXPECT_EQ(expected[(static_cast<std::size_t>(first - expected.begin()) + i) % 3], got[i]);
    }
  }
}

// Two players take part: the one on side a waits on the group, and a second on side b sends the
// one-datagram cue capture to it. The recorder on side b proves that the show followed.
TEST(PlayStreamsNamespaces, AGroupDatagramCuesTheShow) {
  if (!VethNamespaces::possible()) GTEST_SKIP() << "needs root and ip(8) for network namespaces";
  VethNamespaces sides;
  ASSERT_TRUE(sides.ready());
  TempDir dir;
  const std::string show = dir.write("show.pcap", show_capture(numbered_show(3, 10'000))).string();
  const std::string cue = dir.write("cue.pcap", show_capture(numbered_show(1, 0, "go"))).string();
  const fs::path out = dir.path() / "cued.pcap";
  ToolProcess recorder(
      sides.in_b(launch_of(QPS_RECORD_BINARY, {"-w", out.string(), "-l", "9765", "--count", "3"})));
  ToolProcess player(sides.in_a(play_launch({"-r", show, "-d", "198.18.7.2:9765", "--wait-for",
                                             "239.1.2.9:7000", "--interface", sides.a_link()})));
  // Once it waits on the group (and the recorder listens), the controller's
  // datagram from the other side starts it.
  const auto listening = [&sides](bool a, const std::string& entry) {
    const Launch look = launch_of("/bin/cat", {"/proc/net/udp"});
    return run_tool(a ? sides.in_a(look) : sides.in_b(look), TIMEOUT).out.find(entry) !=
           std::string::npos;
  };
  const auto deadline = Clock::now() + TIMEOUT;
  while (!(listening(true, " 090201EF:1B58 ") && listening(false, ":2625 ")) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Without the player listening the cue would go unheard, and the waits below would only run into
  // their timeouts.
  ASSERT_TRUE(listening(true, " 090201EF:1B58 "));
  const Finished cued = run_tool(
      sides.in_b(play_launch({"-r", cue, "-d", "239.1.2.9:7000", "--interface", sides.b_link()})),
      TIMEOUT);
  EXPECT_EQ(0, cued.ending.exit_status) << cued.err;
  EXPECT_EQ(0, recorder.wait(TIMEOUT).exit_status) << recorder.err();
  EXPECT_EQ(0, player.wait(TIMEOUT).exit_status) << player.err();
  EXPECT_EQ(3u, prepared_capture_lines(out).size());
}

}  // namespace
}  // namespace qps::testing
