#include "record/datagram_forwarder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qps::record
