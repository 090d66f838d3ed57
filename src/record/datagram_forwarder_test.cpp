#include "record/datagram_forwarder.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/udp_ports.hpp"
#include "support/udp_receiver.hpp"

namespace qps::record {
namespace {

using std::chrono::milliseconds;

// Datagrams as the receiver hands them over, viewing `payloads`.
std::vector<ReceivedDatagram> batch_of(const std::vector<std::string>& payloads) {
  std::vector<ReceivedDatagram> batch(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    batch[i].datagram.payload = std::as_bytes(std::span(payloads[i]));
  }
  return batch;
}

TEST(DatagramForwarder, SendsEveryPayloadUnchangedAndInOrder) {
  testing::UdpReceiver host;
  auto forwarder = DatagramForwarder::connect(*parse_numeric_socket_address(host.address()));
  ASSERT_TRUE(forwarder.has_value()) << forwarder.error().display();
  // More than one batch, an empty datagram and one too large to record.
  std::vector<std::string> payloads = {"", std::string(65500, 'L')};
  for (int i = 0; i < 40; ++i) payloads.push_back("pose " + std::to_string(i));
  forwarder->forward(batch_of(payloads));
  for (const std::string& payload : payloads) {
    auto datagram = host.receive(milliseconds(10000));
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(payload, datagram->payload);
  }
  forwarder->collect_refusals();
  EXPECT_EQ(0u, forwarder->failed());
  EXPECT_EQ("", forwarder->last_failure());
}

TEST(DatagramForwarder, CountsRefusalsAndGoesOn) {
  // A port that nothing listens on any more.
  std::string address;
  {
    testing::UdpReceiver gone;
    address = gone.address();
  }
  auto forwarder = DatagramForwarder::connect(*parse_numeric_socket_address(address));
  ASSERT_TRUE(forwarder.has_value()) << forwarder.error().display();
  const std::vector<std::string> payloads = {"a", "b", "c"};
  // The system reports a refusal some time after the send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (forwarder->failed() == 0 && std::chrono::steady_clock::now() < deadline) {
    forwarder->forward(batch_of(payloads));
    forwarder->collect_refusals();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_GT(forwarder->failed(), 0u);
  EXPECT_EQ("Connection refused (os error 111)", forwarder->last_failure());
}

// To a host alone: each datagram goes to the port it was sent to, and what
// comes from the forwarding socket is known as its own.
TEST(DatagramForwarder, ToAHostAloneSendsEachDatagramToItsOwnPort) {
  testing::UdpReceiver first;
  testing::UdpReceiver second;
  auto forwarder =
      DatagramForwarder::to_host(*parse_numeric_socket_address("127.0.0.1:0"), first.port());
  ASSERT_TRUE(forwarder.has_value()) << forwarder.error().display();
  const std::vector<std::string> payloads = {"one", "two", "three"};
  std::vector<ReceivedDatagram> batch = batch_of(payloads);
  batch[0].datagram.destination_port = first.port();
  batch[1].datagram.destination_port = second.port();
  batch[2].datagram.destination_port = first.port();
  forwarder->forward(batch);
  for (const auto& [host, expected] :
       {std::pair{&first, "one"}, std::pair{&second, "two"}, std::pair{&first, "three"}}) {
    const auto datagram = host->receive(milliseconds(10000));
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(expected, datagram->payload);
    output::UdpDatagram back;
    back.addresses.source = {127, 0, 0, 1};
    back.source_port = datagram->source_port;
    EXPECT_TRUE(forwarder->sent_it(back));
  }
  forwarder->collect_refusals();
  EXPECT_EQ(0u, forwarder->failed());
}

// A refusal reported on the socket fails the next send once; that datagram
// goes all the same, and the refusal counts once.
TEST(DatagramForwarder, ARefusalCountsOnceAndTheNextDatagramStillGoes) {
  const std::uint16_t port = testing::free_udp_port();
  auto forwarder = DatagramForwarder::connect(
      *parse_numeric_socket_address("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(forwarder.has_value()) << forwarder.error().display();
  const std::vector<std::string> refused = {"refused"};
  forwarder->forward(batch_of(refused));
  // Reported, and not yet collected.
  pollfd reported{forwarder->fd(), 0, 0};
  ASSERT_EQ(1, ::poll(&reported, 1, 10000));
  testing::UdpReceiver host(port);
  const std::vector<std::string> after = {"after"};
  forwarder->forward(batch_of(after));
  const auto datagram = host.receive(milliseconds(10000));
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ("after", datagram->payload);
  forwarder->collect_refusals();
  EXPECT_EQ(1u, forwarder->failed());
  EXPECT_EQ("Connection refused (os error 111)", forwarder->last_failure());
}

// A datagram from the forwarding socket itself is never sent on, so that
// one that comes back cannot go round.
TEST(DatagramForwarder, NeverForwardsWhatItSentItself) {
  testing::UdpReceiver host;
  auto forwarder = DatagramForwarder::connect(*parse_numeric_socket_address(host.address()));
  ASSERT_TRUE(forwarder.has_value()) << forwarder.error().display();
  const std::vector<std::string> probe = {"probe"};
  forwarder->forward(batch_of(probe));
  const auto sent = host.receive(milliseconds(10000));
  ASSERT_TRUE(sent.has_value());
  const std::uint16_t own_port = sent->source_port;

  const std::vector<std::string> payloads = {"own", "own, as IPv6 sees it", "other port",
                                             "other address", "last"};
  std::vector<ReceivedDatagram> batch = batch_of(payloads);
  const auto from = [&batch](std::size_t i, std::vector<std::uint8_t> address, std::uint16_t port) {
    output::UdpDatagram& datagram = batch[i].datagram;
    datagram.addresses.ipv6 = address.size() == 16;
    std::copy(address.begin(), address.end(), datagram.addresses.source.begin());
    datagram.source_port = port;
  };
  from(0, {127, 0, 0, 1}, own_port);
  from(1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}, own_port);
  from(2, {127, 0, 0, 1}, static_cast<std::uint16_t>(own_port + 1));
  from(3, {127, 0, 0, 2}, own_port);
  from(4, {127, 0, 0, 1}, 9);
  EXPECT_TRUE(forwarder->sent_it(batch[0].datagram));
  EXPECT_TRUE(forwarder->sent_it(batch[1].datagram));
  EXPECT_FALSE(forwarder->sent_it(batch[2].datagram));
  forwarder->forward(batch);
  for (const char* expected : {"other port", "other address", "last"}) {
    const auto datagram = host.receive(milliseconds(10000));
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(expected, datagram->payload);
  }
}

}  // namespace
}  // namespace qps::record
