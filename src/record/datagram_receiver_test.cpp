/*
 * Runs a DatagramReceiver against real loopback sockets and checks what it hands over: payload,
 * addresses, ports, time, drop count and order. The tests let the system choose the listening port
 * and read it back from local(), then send before they read, so datagrams wait in the socket's
 * buffer meanwhile. Most reading goes through one helper that polls, takes a batch and copies the
 * payloads out before the next batch overwrites them.
 */
#include "record/datagram_receiver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "format/capture_format.hpp"
#include "support/loopback_sender.hpp"

namespace qps::record {
namespace {

// 4 MiB, so that what a test sends before its first read fits; open() settles for less where the
// system caps the size.
constexpr int LARGE_BUFFER = 4 << 20;
// Bounds each receiving loop, so that a lost datagram fails the test instead of hanging it.
constexpr std::chrono::seconds DEADLINE{10};

// `text` must be a valid numeric address with a port: the parse result is dereferenced unchecked.
SocketAddress address_of(const char* text) { return *parse_numeric_socket_address(text); }

// A datagram as a test sees it, its payload copied.
struct Got {
  // Its payload span still points into the receiver's buffer, which a later receive() reuses;
  // compare `payload` instead.
  ReceivedDatagram received;
  std::string payload;
};

// Receives until `count` datagrams came or the deadline passed.
std::vector<Got> receive(DatagramReceiver& receiver, std::size_t count) {
  std::vector<Got> got;
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the deadline again; a timeout needs no check, since
    // receive() then gives an empty batch.
    pollfd ready{receiver.fd(), POLLIN, 0};
    ::poll(&ready, 1, 100);
    // Asks for a full batch whatever `count` is, so the result can hold more than `count`
    // datagrams.
    auto batch = receiver.receive(DatagramReceiver::BATCH);
    if (!batch) {
      ADD_FAILURE() << batch.error().display();
      break;
    }
    for (const ReceivedDatagram& received : *batch) {
      got.push_back(
          {received, std::string(reinterpret_cast<const char*>(received.datagram.payload.data()),
                                 received.datagram.payload.size())});
    }
  }
  return got;
}

// Reads the same clock as the kernel's receive stamps, so the two can be compared directly.
std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// An IPv4 address fills only the first four of the 16 bytes, in network order.
std::string ipv4_text(const std::array<std::uint8_t, 16>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

TEST(DatagramReceiver, KeepsSenderDestinationKernelTimeAndEveryPayloadSize) {
  auto receiver = DatagramReceiver::open(address_of("0.0.0.0:0"), LARGE_BUFFER);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  testing::LoopbackSender sender("127.0.0.1");
  // The largest IPv4 payload, and the replay's limit on both sides.
  const std::vector<std::size_t> sizes = {0, 1, MAX_REPLAY_PAYLOAD, MAX_REPLAY_PAYLOAD + 1, 65507};
  const std::int64_t before = realtime_ns();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // 127.0.0.2 reaches the socket bound to every address, and shows in
    // the record as the address the datagram was sent to.
    sender.send(std::string(sizes[i], static_cast<char>('a' + i)), receiver->local().port(),
                "127.0.0.2");
  }
  const std::vector<Got> got = receive(*receiver, sizes.size());
  const std::int64_t after = realtime_ns();
  ASSERT_EQ(sizes.size(), got.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const output::UdpDatagram& datagram = got[i].received.datagram;
    // Each size has its own letter, so a mixed-up slot shows even where lengths agree. The
    // largest, 65507 bytes, fits a slot of 65536 and arrives whole although it is flagged too
    // large.
    EXPECT_EQ(std::string(sizes[i], static_cast<char>('a' + i)), got[i].payload);
    EXPECT_EQ(sizes[i] > MAX_REPLAY_PAYLOAD, got[i].received.too_large);
    EXPECT_FALSE(datagram.addresses.ipv6);
    EXPECT_EQ("127.0.0.1", ipv4_text(datagram.addresses.source));
    EXPECT_EQ("127.0.0.2", ipv4_text(datagram.addresses.destination));
    EXPECT_EQ(sender.port(), datagram.source_port);
    EXPECT_EQ(receiver->local().port(), datagram.destination_port);
    const std::int64_t time = capture_time_ns(got[i].received.time, Precision::Nanoseconds);
    EXPECT_LE(before, time);
    EXPECT_GE(after, time);
    // Equal stamps pass: the order must not go backwards, but need not advance.
    if (i > 0) {
      EXPECT_LE(capture_time_ns(got[i - 1].received.time, Precision::Nanoseconds), time);
    }
  }
  EXPECT_EQ(0u, receiver->drops());
}

TEST(DatagramReceiver, ListensOnIpv6WithIpv6Addresses) {
  auto receiver = DatagramReceiver::open(address_of("[::1]:0"), LARGE_BUFFER);
  // Binding fails this way on a machine without the IPv6 loopback address; any other error still
  // fails the test.
  if (!receiver && receiver.error().os_code() == EADDRNOTAVAIL) GTEST_SKIP() << "no ::1";
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  testing::LoopbackSender sender("[::1]");
  sender.send("pose", receiver->local().port());
  const std::vector<Got> got = receive(*receiver, 1);
  ASSERT_EQ(1u, got.size());
  const output::IpAddresses& addresses = got[0].received.datagram.addresses;
  const std::array<std::uint8_t, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(addresses.ipv6);
  EXPECT_EQ(loopback, addresses.source);
  EXPECT_EQ(loopback, addresses.destination);
  EXPECT_EQ(sender.port(), got[0].received.datagram.source_port);
}

TEST(DatagramReceiver, CountsEveryDatagramTheKernelDropped) {
  // The smallest buffer the kernel gives, never read while they come.
  auto receiver = DatagramReceiver::open(address_of("127.0.0.1:0"), 1);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  testing::LoopbackSender sender("127.0.0.1");
  constexpr std::size_t SENT = 100;
  for (std::size_t i = 0; i < SENT; ++i) {
    sender.send(std::string(1000, 'x'), receiver->local().port());
  }
  // Every datagram is received or counted, once the kernel has dealt with
  // all of them.
  std::size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  // drops() is asked on every pass because drops after the last datagram received show only in the
  // socket's own count.
  while (received + receiver->drops() < SENT && std::chrono::steady_clock::now() < deadline) {
    // Adds the size, not 1, as one call may bring several datagrams.
    received += receive(*receiver, 1).size();
  }
  EXPECT_EQ(SENT, received + receiver->drops());
  // Both must be above zero, or the sum would hold without testing one of the two counts.
  EXPECT_GT(receiver->drops(), 0u);
  EXPECT_GT(received, 0u);
}

TEST(DatagramReceiver, TakesNoMoreThanAsked) {
  auto receiver = DatagramReceiver::open(address_of("127.0.0.1:0"), LARGE_BUFFER);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
  testing::LoopbackSender sender("127.0.0.1");
  for (const char* payload : {"1", "2", "3"}) {
    sender.send(payload, receiver->local().port());
  }
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  // Has its own loop because the helper always asks for a full batch; here two datagrams must stay
  // queued after the first receive(1).
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{receiver->fd(), POLLIN, 0};
    ::poll(&ready, 1, 100);
    auto batch = receiver->receive(1);
    ASSERT_TRUE(batch.has_value());
    ASSERT_LE(batch->size(), 1u);
    for (const ReceivedDatagram& one : *batch) {
      got.emplace_back(reinterpret_cast<const char*>(one.datagram.payload.data()),
                       one.datagram.payload.size());
    }
  }
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), got);
}

TEST(DatagramReceiver, PortInUseIsRefused) {
  auto first = DatagramReceiver::open(address_of("127.0.0.1:0"), LARGE_BUFFER);
  ASSERT_TRUE(first.has_value());
  // local() carries the port the system chose, and `first` still holds it, so this bind is the
  // call that fails.
  auto second = DatagramReceiver::open(first->local(), LARGE_BUFFER);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ("Address already in use (os error 98)", second.error().display());
}

}  // namespace
}  // namespace qps::record
