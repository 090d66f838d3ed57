#include "net/datagram_endpoint.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/udp_receiver.hpp"

namespace qps {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

using testing::UdpReceiver;

// What the next datagram on `receiver` holds; empty if none comes.
std::string next_payload(UdpReceiver& receiver) {
  const auto datagram = receiver.receive(std::chrono::seconds(10));
  EXPECT_TRUE(datagram);
  return datagram ? datagram->payload : std::string();
}

class DatagramEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = EventLoop::create();
    ASSERT_TRUE(created);
    loop_.emplace(std::move(*created));
  }

  // An endpoint on an ephemeral loopback port, so tests need not own 8022.
  DatagramEndpoint bound() {
    auto endpoint = DatagramEndpoint::bind(*loop_, "127.0.0.1:0");
    EXPECT_TRUE(endpoint);
    return std::move(*endpoint);
  }

  std::optional<EventLoop> loop_;
};

TEST_F(DatagramEndpointTest, DatagramsArriveWholeAndInOrderIncludingEmptyOnes) {
  UdpReceiver receiver;
  DatagramEndpoint endpoint = bound();
  ASSERT_TRUE(endpoint.connect(receiver.address()));

  const std::string large(60000, 'x');
  const std::string_view payloads[] = {"first", "", large, "last"};
  for (std::string_view payload : payloads) {
    auto sent = endpoint.send(bytes_of(payload));
    ASSERT_TRUE(sent);
    EXPECT_EQ(payload.size(), *sent);
  }
  for (std::string_view payload : payloads) EXPECT_EQ(payload, next_payload(receiver));
}

TEST_F(DatagramEndpointTest, ConnectReportsTheLastAddressesError) {
  UdpReceiver receiver;
  DatagramEndpoint endpoint = bound();
  const auto ipv6 = parse_numeric_socket_address("[::1]:" + std::to_string(receiver.port()));
  const auto ipv4 = parse_numeric_socket_address(receiver.address());
  ASSERT_TRUE(ipv6 && ipv4);

  const std::vector<SocketAddress> only_ipv6 = {*ipv6};
  auto failed = endpoint.connect_addresses(only_ipv6);
  ASSERT_FALSE(failed);
  EXPECT_EQ("Address family not supported by protocol (os error 97)", failed.error().display());

  EXPECT_FALSE(endpoint.connect_addresses({}));
  EXPECT_EQ("could not resolve to any address", endpoint.connect_addresses({}).error().display());

  // As a name whose resolver lists ::1 before 127.0.0.1: the IPv4 try wins.
  const std::vector<SocketAddress> ipv6_first = {*ipv6, *ipv4};
  ASSERT_TRUE(endpoint.connect_addresses(ipv6_first));
  ASSERT_TRUE(endpoint.send(bytes_of("through ipv4")));
  EXPECT_EQ("through ipv4", next_payload(receiver));
}

TEST_F(DatagramEndpointTest, ConnectFailuresCarryTheirTexts) {
  DatagramEndpoint endpoint = bound();
  struct Row {
    const char* destination;
    const char* expected;
  };
  const Row rows[] = {
      {"[::1]:9763", "Address family not supported by protocol (os error 97)"},
      {"255.255.255.255:9763", "Permission denied (os error 13)"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:70000", "invalid port value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    auto connected = endpoint.connect(row.destination);
    ASSERT_FALSE(connected);
    EXPECT_EQ(row.expected, connected.error().display());
  }
}

TEST_F(DatagramEndpointTest, RefusedDestinationFailsTheSecondSend) {
  std::string destination;
  {
    const UdpReceiver gone;
    destination = gone.address();
  }
  DatagramEndpoint endpoint = bound();
  ASSERT_TRUE(endpoint.connect(destination));
  ASSERT_TRUE(endpoint.send(bytes_of("into the void")));
  // The refusal comes back once the kernel has handled the first datagram,
  // which a busy machine may put off until after send returned.
  pollfd refused{endpoint.native_handle(), 0, 0};
  ASSERT_EQ(1, ::poll(&refused, 1, 10000));
  ASSERT_NE(0, refused.revents & POLLERR);
  auto second = endpoint.send(bytes_of("refused"));
  ASSERT_FALSE(second);
  EXPECT_EQ("Connection refused (os error 111)", second.error().display());
}

// The kernel's state of a thread: 'S' while it sleeps in a blocking call.
char thread_state(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return '?';
  char state = '?';
  // "pid (comm) state ..."; comm holds no ')' for a test binary.
  if (std::fscanf(file, "%*d (%*[^)]) %c", &state) != 1) state = '?';
  std::fclose(file);
  return state;
}

TEST_F(DatagramEndpointTest, FullSendBufferWaitsAndSendsTheSameDatagramAgain) {
  // A datagram socket pair blocks its sender once the peer's queue is full,
  // which a loopback UDP socket never does.
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair));
  UniqueFd peer(pair[1]);
  auto adopted = DatagramEndpoint::adopt(*loop_, UniqueFd(pair[0]));
  ASSERT_TRUE(adopted);
  DatagramEndpoint endpoint = std::move(*adopted);

  // Once a send has gone through, the endpoint takes the socket as writable
  // until a send would block; then the pair fills up behind its back.
  ASSERT_TRUE(endpoint.send(bytes_of("fill")));
  int queued = 1;
  while (::send(endpoint.native_handle(), "fill", 4, MSG_NOSIGNAL) == 4) ++queued;
  ASSERT_EQ(EAGAIN, errno);

  const pid_t sender = static_cast<pid_t>(::gettid());
  std::vector<std::string> drained;
  std::thread reader([&] {
    // Start draining only once the sender sleeps: it can only be waiting for
    // room after its send would have blocked.
    for (int i = 0; i < 5000 && thread_state(sender) != 'S'; ++i) std::this_thread::yield();
    const int flags = 0;
    char buffer[64];
    for (int i = 0; i <= queued; ++i) {
      pollfd ready{peer.get(), POLLIN, 0};
      ::poll(&ready, 1, 5000);
      const ssize_t size = ::recv(peer.get(), buffer, sizeof buffer, flags);
      if (size < 0) break;
      drained.emplace_back(buffer, static_cast<std::size_t>(size));
    }
  });
  auto sent = endpoint.send(bytes_of("after the wait"));
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_EQ(static_cast<std::size_t>(queued) + 1, drained.size());
  EXPECT_EQ("after the wait", drained.back());
}

}  // namespace
}  // namespace qps
