#include "net/send_failures.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "base/unique_fd.hpp"
#include "support/udp_ports.hpp"
#include "support/udp_receiver.hpp"

namespace qps {
namespace {

using std::chrono::milliseconds;

// A socket connected to 127.0.0.1:`port` that asks for refusals.
UniqueFd connected_to(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(socket.valid());
  EXPECT_TRUE(ask_for_refusals(socket.get(), true).has_value());
  const sockaddr_in to = testing::loopback_address(port);
  EXPECT_EQ(0, ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to));
  return socket;
}

// One message per payload, in a batch for send_messages().
struct Batch {
  explicit Batch(const std::vector<std::vector<std::byte>>& payloads)
      : vectors(payloads.size()), messages(payloads.size()) {
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      vectors[i] = {const_cast<std::byte*>(payloads[i].data()), payloads[i].size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  std::vector<iovec> vectors;
  std::vector<mmsghdr> messages;
};

TEST(SendMessages, ADatagramTooLargeToSendCountsOnceAndTheOthersGo) {
  // IPv4 carries at most 65507 bytes of UDP payload: the system refuses the
  // larger ones at once, and queues a report of its own on each try.
  testing::UdpReceiver receiver;
  const UniqueFd socket = connected_to(receiver.port());
  std::vector<std::vector<std::byte>> payloads;
  std::vector<std::size_t> too_large;
  for (std::size_t i = 0; i < 12; ++i) {
    const bool large = i % 3 == 1;
    payloads.emplace_back(large ? 65508 : 100 + i, std::byte{0x5A});
    if (large) too_large.push_back(i);
  }
  Batch batch(payloads);
  SendFailures failures;
  std::vector<std::size_t> failed;
  const Sent sent = send_messages(socket.get(), true, batch.messages, 0, failures,
                                  [&failed](std::size_t index) { failed.push_back(index); });
  failures.collect(socket.get(), true);
  EXPECT_EQ(too_large.size(), failures.failed()) << failures.last();
  EXPECT_EQ(too_large, failed);
  EXPECT_EQ(payloads.size() - too_large.size(), sent.datagrams);
  EXPECT_EQ("Message too long (os error 90)", failures.last());
  std::size_t arrived = 0;
  while (receiver.receive(milliseconds(0))) ++arrived;
  EXPECT_EQ(sent.datagrams, arrived);
}

TEST(SendMessages, ARefusalCountsOnceWhereItWasSentAndTheNextDatagramStillGoes) {
  // Nothing listens there, then a receiver does: the first datagram is
  // refused, and the refusal fails the next send once, which goes again.
  const std::uint16_t port = testing::free_udp_port();
  const UniqueFd socket = connected_to(port);
  const std::vector<std::vector<std::byte>> first = {std::vector<std::byte>(10)};
  Batch refused(first);
  SendFailures failures;
  std::vector<SocketAddress> refused_at;
  failures.on_refusal([&refused_at](const SocketAddress& at) { refused_at.push_back(at); });
  EXPECT_EQ(1u, send_messages(socket.get(), true, refused.messages, 0, failures).datagrams);
  testing::UdpReceiver receiver(port);
  const std::vector<std::vector<std::byte>> second = {std::vector<std::byte>(20)};
  Batch next(second);
  EXPECT_EQ(1u, send_messages(socket.get(), true, next.messages, 0, failures).datagrams);
  failures.collect(socket.get(), true);
  EXPECT_EQ(1u, failures.failed());
  ASSERT_EQ(1u, refused_at.size());
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), refused_at.front().to_string());
  const auto arrived = receiver.receive(milliseconds(5000));
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(20u, arrived->payload.size());
}

}  // namespace
}  // namespace qps
