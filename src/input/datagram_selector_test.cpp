/*
 * Feeds hand-built frames to a DatagramSelector and checks the payloads it hands back, the reasons
 * counted for what it leaves out, and what its filter gets to see. Tests with one link type go
 * through run(), which adds the frames at capture time 0, calls finish() and gathers both results
 * in an Outcome; the test on mixed link types calls add_frame() itself. The filters record their
 * calls in locals of the test, so a datagram judged piece by piece would show.
 */
#include "input/datagram_selector.hpp"

#include <gtest/gtest.h>

#include "format/byte_order.hpp"
#include "output/output_record.hpp"
#include "support/frame_builder.hpp"

namespace qps::input {
namespace {

using testing::Bytes;

// Selects by destination port, seen only in a frame that holds the UDP header.
DatagramSelector::Filter port_filter(std::uint16_t port, int& calls) {
  // The counter is held by reference and must outlive the selector using the filter. A lone
  // fragment decodes to a Fragment, not a UdpDatagram, so this filter would refuse it.
  return [port, &calls](LinkType link, std::span<const std::byte> frame) {
    ++calls;
    const Decoded decoded = decode_frame(link, frame, static_cast<std::uint32_t>(frame.size()));
    const auto* datagram = std::get_if<output::UdpDatagram>(&decoded);
    return datagram != nullptr && datagram->destination_port == port;
  };
}

struct Outcome {
  std::vector<Bytes> payloads;
  LeftOutCounts left_out;
};

Outcome run(DatagramSelector& selector, LinkType link, const std::vector<Bytes>& frames) {
  Outcome result;
  for (const Bytes& frame : frames) {
    auto datagram = selector.add_frame(link, frame, static_cast<std::uint32_t>(frame.size()), 0);
    // The payload is copied at once, since a reassembled one views storage that a later frame may
    // overwrite.
    if (datagram) result.payloads.emplace_back(datagram->payload.begin(), datagram->payload.end());
  }
  // Datagrams still short of pieces are counted here, so this has to come before the counts are
  // read.
  selector.finish();
  result.left_out = selector.left_out();
  return result;
}

std::uint64_t count(const Outcome& run, LeftOut reason) { return run.left_out[reason]; }

TEST(DatagramSelector, FilterJudgesFragmentedDatagramsWhole) {
  const Bytes big(4000, std::byte{3});
  const Bytes small = testing::bytes_of("small");
  std::vector<Bytes> frames;
  // The 4008 bytes of UDP make three IPv4 fragments (1480, 1480 and 1048 bytes) and, at 1232 a
  // piece, four IPv6 ones.
  for (const Bytes& piece : testing::ipv4_fragments({}, testing::udp(1, 9763, big), 1480)) {
    frames.push_back(testing::ethernet(0x0800, piece, {0x8100}));
  }
  for (const Bytes& piece : testing::ipv6_fragments({}, 8, testing::udp(1, 9763, big), 1232)) {
    frames.push_back(testing::ethernet(0x86DD, piece));
  }
  frames.push_back(testing::ethernet(0x0800, testing::ipv4({}, testing::udp(1, 53, small))));
  // An ARP frame is left out as NotUdp without the filter being asked, hence three calls below for
  // four datagrams and frames.
  frames.push_back(testing::ethernet(0x0806, Bytes(28, std::byte{0})));
  int calls = 0;
  DatagramSelector selector(port_filter(9763, calls));
  const Outcome result = run(selector, LinkType::Ethernet, frames);
  EXPECT_EQ((std::vector<Bytes>{big, big}), result.payloads);
  EXPECT_EQ(3, calls);  // once per whole datagram
  EXPECT_EQ(1u, count(result, LeftOut::Filtered));
  EXPECT_EQ(1u, count(result, LeftOut::NotUdp));
}

// Fragments in 802.3 LLC/SNAP frames join as any others do; the whole
// datagram keeps its first fragment's link header, an 802.3 frame still.
TEST(DatagramSelector, ReassemblesFragmentsInLlcSnapFrames) {
  const Bytes payload(3000, std::byte{5});
  std::vector<Bytes> frames;
  // 1492 bytes of IP fill an 802.3 frame behind the 8 of LLC/SNAP.
  for (const Bytes& piece : testing::ipv4_fragments({}, testing::udp(1, 9763, payload), 1472)) {
    frames.push_back(testing::ethernet_802_3(testing::llc_snap(0x0800, piece)));
  }
  std::vector<std::size_t> judged;
  DatagramSelector selector([&judged](LinkType, std::span<const std::byte> frame) {
    // Bytes 12 and 13 are the 802.3 length field. It is not rewritten on reassembly, so it still
    // gives the first fragment's length: 8 + 20 + 1472 = 1500.
    judged.push_back(load_be<std::uint16_t>(&frame[12]));
    return true;
  });
  const Outcome result = run(selector, LinkType::Ethernet, frames);
  EXPECT_EQ(std::vector<Bytes>{payload}, result.payloads);
  EXPECT_EQ((std::vector<std::size_t>{frames[0].size() - 14}), judged);
}

// A capture on several interfaces: each frame comes with its own link type,
// and the filter judges a reassembled datagram by its first fragment's.
TEST(DatagramSelector, FramesOfSeveralLinkTypesShareOneReassembly) {
  const Bytes payload(3000, std::byte{9});
  const auto pieces = testing::ipv4_fragments({}, testing::udp(1, 9763, payload), 1480);
  std::vector<std::pair<LinkType, std::size_t>> judged;
  DatagramSelector selector([&judged](LinkType link, std::span<const std::byte> frame) {
    judged.emplace_back(link, frame.size());
    return true;
  });
  const auto add = [&selector](LinkType link, const Bytes& frame) {
    return selector.add_frame(link, frame, static_cast<std::uint32_t>(frame.size()), 0);
  };
  // The middle piece comes first and as raw IP, so taking the link type from the first arrival
  // instead of from offset 0 would fail the check below.
  EXPECT_FALSE(add(LinkType::Raw, pieces[1]));
  EXPECT_FALSE(add(LinkType::Ethernet, testing::ethernet(0x0800, pieces[0])));
  const auto whole = add(LinkType::LinuxCooked2, testing::linux_cooked2(0x0800, pieces[2]));
  ASSERT_TRUE(whole);
  EXPECT_EQ(payload, Bytes(whole->payload.begin(), whole->payload.end()));
  const Bytes small = testing::ipv4({}, testing::udp(1, 2, testing::bytes_of("small")));
  EXPECT_TRUE(add(LinkType::Null, testing::bsd_loopback(2, false, small)));
  // The joined frame has the Ethernet header of the piece at offset 0: 14 + 20 + 8 + 3000 = 3042
  // bytes.
  const std::vector<std::pair<LinkType, std::size_t>> expected = {
      {LinkType::Ethernet, 14 + 20 + 8 + payload.size()}, {LinkType::Null, 4 + small.size()}};
  EXPECT_EQ(expected, judged);
}

TEST(DatagramSelector, LeavesOutWhatTheReplayCouldNotRead) {
  const Bytes largest(MAX_REPLAY_PAYLOAD, std::byte{1});
  const Bytes too_large(MAX_REPLAY_PAYLOAD + 1, std::byte{2});
  std::vector<Bytes> frames;
  // The two payloads differ by one byte in length, which pins the limit itself as still accepted.
  for (const Bytes* payload : {&largest, &too_large}) {
    for (const Bytes& piece : testing::ipv4_fragments({}, testing::udp(1, 2, *payload), 1480)) {
      frames.push_back(piece);
    }
  }
  DatagramSelector selector({});
  const Outcome result = run(selector, LinkType::Raw, frames);
  ASSERT_EQ(1u, result.payloads.size());
  EXPECT_EQ(largest, result.payloads[0]);
  EXPECT_EQ(1u, count(result, LeftOut::TooLarge));
}

TEST(DatagramSelector, IncompleteDatagramsAreCountedWithTheRest) {
  const auto pieces = testing::ipv4_fragments({}, testing::udp(1, 2, Bytes(3000)), 1480);
  DatagramSelector selector({});
  // The third piece never comes, so the first datagram is counted at finish(). The second has an
  // empty payload and still counts as a datagram.
  const Outcome result = run(selector, LinkType::Raw,
                             {pieces[0], pieces[1], testing::ipv4({}, testing::udp(1, 2, {}))});
  EXPECT_EQ(1u, result.payloads.size());
  EXPECT_EQ(1u, count(result, LeftOut::Incomplete));
}

}  // namespace
}  // namespace qps::input
