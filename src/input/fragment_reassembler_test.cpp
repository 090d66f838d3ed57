/*
 * Checks reassembly by building fragments, decoding them with decode_frame() and handing them to a
 * FragmentReassembler in chosen orders. The fixture's feed() does this for raw IP and returns
 * copies of the rebuilt frames, which are compared with the unfragmented datagram or frame.
 * Further tests cover overlaps, contradicting ends, cut captures, timeouts and the memory limit
 * through the counts in left_out(). The reassembler lives as long as one test, so several calls of
 * feed() add to the same datagrams.
 */
#include "input/fragment_reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/frame_builder.hpp"

namespace qps::input {
namespace {

using testing::Bytes;

constexpr std::int64_t SECOND = 1'000'000'000;

// A UDP datagram of `size` payload bytes whose contents show any misplaced piece.
Bytes numbered_udp(std::size_t size, std::uint16_t port = 9763) {
  Bytes payload(size);
  // The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is (1792 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<std::byte>((i * 7 + i / 256) & 0xFF);
  return testing::udp(40000, port, payload);
}

// Holds one reassembler for each test, with the default memory limit.
class Reassembly : public ::testing::Test {
 protected:
  // Feeds frames (raw IP) in the given order; returns the frames rebuilt from
  // what completed.
  std::vector<Bytes> feed(const std::vector<Bytes>& frames, std::int64_t time = 0) {
    std::vector<Bytes> done;
    for (const Bytes& frame : frames) {
      const Decoded decoded =
          decode_frame(LinkType::Raw, frame, static_cast<std::uint32_t>(frame.size()));
      const auto* fragment = std::get_if<Fragment>(&decoded);
      if (fragment == nullptr) {
        // A frame that does not decode to a fragment is a mistake in the test's input, so it fails
        // the test without stopping the rest.
        ADD_FAILURE() << "not a fragment";
        continue;
      }
      if (auto whole = reassembler_.add(*fragment, time)) {
        // Copied because the returned frame views storage that the next add() may overwrite.
        done.emplace_back(whole->frame.begin(), whole->frame.end());
      }
    }
    return done;
  }
  std::uint64_t left_out(LeftOut reason) const { return reassembler_.left_out()[reason]; }

  FragmentReassembler reassembler_;
};

// The rebuilt frame must decode like the datagram sent unfragmented.
void expect_unfragmented(const Bytes& rebuilt, const Bytes& udp_bytes) {
  const Decoded decoded =
      decode_frame(LinkType::Raw, rebuilt, static_cast<std::uint32_t>(rebuilt.size()));
  const auto* datagram = std::get_if<output::UdpDatagram>(&decoded);
  ASSERT_NE(nullptr, datagram);
  // The first 8 bytes of what was sent are the UDP header, which the decoded payload does not
  // include.
  EXPECT_EQ(Bytes(udp_bytes.begin() + 8, udp_bytes.end()),
            Bytes(datagram->payload.begin(), datagram->payload.end()));
}

// The 3008 bytes of UDP split in three for both versions: 1480, 1480 and 48, or 1232, 1232 and
// 544.
TEST_F(Reassembly, CompletesInAnyOrderOnTheLastMissingPiece) {
  const Bytes udp = numbered_udp(3000);
  for (bool ipv6 : {false, true}) {
    const std::vector<Bytes> pieces =
        ipv6 ? testing::ipv6_fragments({}, 99, udp, 1232) : testing::ipv4_fragments({}, udp, 1480);
    ASSERT_EQ(3u, pieces.size());
    // Between them these orders leave the tail, the head and the middle piece for last. Each round
    // reuses the same key, which works because a completed datagram leaves no entry behind.
    const std::vector<std::vector<std::size_t>> orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(ipv6 ? "ipv6 " : "ipv4 ") + std::to_string(order[0]) +
                   std::to_string(order[1]) + std::to_string(order[2]));
      EXPECT_TRUE(feed({pieces[order[0]], pieces[order[1]]}).empty());
      const std::vector<Bytes> done = feed({pieces[order[2]]});
      ASSERT_EQ(1u, done.size());
      expect_unfragmented(done[0], udp);
      EXPECT_EQ(0u, reassembler_.in_progress());
    }
  }
}

// Whole frames are compared, so the total length (28 + 2008 = 2036), the flags and the checksum
// over the options all have to match a header that was never fragmented.
TEST_F(Reassembly, RebuiltIpv4HeaderIsValid) {
  const Bytes udp = numbered_udp(2000);
  const std::vector<Bytes> done = feed(testing::ipv4_fragments({.option_bytes = 8}, udp, 1000));
  ASSERT_EQ(1u, done.size());
  const Bytes expected = testing::ipv4({.option_bytes = 8}, udp);
  EXPECT_EQ(expected, done[0]);
}

TEST_F(Reassembly, RebuiltIpv6KeepsOtherExtensionHeaders) {
  const Bytes udp = numbered_udp(2000);
  // Hop-by-hop before the fragment header, destination options inside.
  const Bytes fragmentable = testing::concat(testing::ipv6_extension(17, 0), udp);
  std::vector<Bytes> frames;
  // 2016 bytes, 8 of extension header and 2008 of UDP, give pieces of 1024 and 992.
  for (std::size_t offset = 0; offset < fragmentable.size(); offset += 1024) {
    const std::size_t end = std::min(fragmentable.size(), offset + 1024);
    Bytes piece =
        testing::concat(testing::ipv6_extension(44, 0),
                        testing::ipv6_fragment_header(60, static_cast<std::uint32_t>(offset),
                                                      end < fragmentable.size(), 5));
    piece.insert(piece.end(), fragmentable.begin() + static_cast<std::ptrdiff_t>(offset),
                 fragmentable.begin() + static_cast<std::ptrdiff_t>(end));
    frames.push_back(testing::ipv6({.next_header = 0}, piece));
  }
  const std::vector<Bytes> done = feed(frames);
  ASSERT_EQ(1u, done.size());
  // The hop-by-hop header named the fragment header (44) and must now name the destination options
  // (60). The byte to patch therefore lies in the extension header, not in the fixed IPv6 header.
  const Bytes expected = testing::ipv6(
      {.next_header = 0}, testing::concat(testing::ipv6_extension(60, 0), fragmentable));
  EXPECT_EQ(expected, done[0]);
}

// What is fragmented may itself begin with an atomic fragment header and
// other extension headers; the datagram behind them comes out whole.
TEST_F(Reassembly, HandsBackTheFinishedDatagram) {
  const Bytes udp = numbered_udp(2000);
  const Bytes fragmentable =
      testing::concat(testing::concat(testing::ipv6_fragment_header(60, 0, false, 9),
                                      testing::ipv6_extension(17, 0)),
                      udp);
  std::vector<Bytes> frames;
  for (std::size_t offset = 0; offset < fragmentable.size(); offset += 1024) {
    const std::size_t end = std::min(fragmentable.size(), offset + 1024);
    // Next header 44 says that the joined data itself starts with a fragment header. That inner
    // one has offset 0 and no more fragments, so decoding walks on past it.
    Bytes piece = testing::ipv6_fragment_header(44, static_cast<std::uint32_t>(offset),
                                                end < fragmentable.size(), 6);
    piece.insert(piece.end(), fragmentable.begin() + static_cast<std::ptrdiff_t>(offset),
                 fragmentable.begin() + static_cast<std::ptrdiff_t>(end));
    frames.push_back(testing::ethernet(0x86DD, testing::ipv6({.next_header = 44}, piece)));
  }
  std::optional<Reassembled> whole;
  for (const Bytes& frame : frames) {
    const Decoded decoded =
        decode_frame(LinkType::Ethernet, frame, static_cast<std::uint32_t>(frame.size()));
    // Overwritten for each piece, so the check after the loop sees what the last piece returned.
    whole = reassembler_.add(std::get<Fragment>(decoded), 0);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(LinkType::Ethernet, whole->link);
  const output::UdpDatagram& datagram = whole->datagram;
  EXPECT_EQ(40000, datagram.source_port);
  EXPECT_EQ(9763, datagram.destination_port);
  EXPECT_TRUE(datagram.addresses.ipv6);
  EXPECT_EQ(14u, datagram.ip_offset);
  // Link header, IPv6 header, the two inner extension headers of 8 bytes each, then the UDP
  // header: 78. The outer fragment header is gone.
  EXPECT_EQ(14u + 40 + 16 + 8, datagram.payload_offset);
  EXPECT_EQ(Bytes(udp.begin() + 8, udp.end()),
            Bytes(datagram.payload.begin(), datagram.payload.end()));
  // The payload has to be a view into the returned frame, not a copy of its own.
  EXPECT_EQ(whole->frame.subspan(datagram.payload_offset).data(), datagram.payload.data());
}

TEST_F(Reassembly, DuplicatesAndConsistentOverlapsAreHarmless) {
  const Bytes udp = numbered_udp(2392);
  const std::vector<Bytes> small = testing::ipv4_fragments({}, udp, 800);
  const std::vector<Bytes> large = testing::ipv4_fragments({}, udp, 1600);
  // In 2400 bytes, the large piece repeats 0 to 800 and adds 800 to 1600, so it takes the
  // block-by-block path with both filled and empty blocks. The small piece after it brings nothing
  // new.
  EXPECT_TRUE(feed({small[0], small[0], large[0], small[1]}).empty());
  const std::vector<Bytes> done = feed({small[2]});
  ASSERT_EQ(1u, done.size());
  expect_unfragmented(done[0], udp);
  EXPECT_EQ(0u, left_out(LeftOut::Malformed));
}

TEST_F(Reassembly, ConflictingOverlapLeavesTheDatagramOutOnce) {
  const Bytes udp = numbered_udp(2392);
  Bytes other = udp;
  // Byte 900 lies in the second piece, in block 112 (896 to 904), so the conflict appears when the
  // longer piece overlaps it.
  other[900] ^= std::byte{1};
  const std::vector<Bytes> pieces = testing::ipv4_fragments({}, udp, 800);
  const std::vector<Bytes> forged = testing::ipv4_fragments({}, other, 1600);
  // The last piece completes the coverage although the bytes were dropped, and that is when the
  // datagram is counted. finish() then finds nothing left to count again.
  EXPECT_TRUE(feed({pieces[0], pieces[1], forged[0], pieces[2]}).empty());
  EXPECT_EQ(1u, left_out(LeftOut::Malformed));
  EXPECT_EQ(0u, reassembler_.in_progress());
  reassembler_.finish();
  EXPECT_EQ(0u, left_out(LeftOut::Incomplete));
}

TEST_F(Reassembly, ContradictingEndsAreMalformed) {
  const Bytes udp = numbered_udp(2392);
  const std::vector<Bytes> pieces = testing::ipv4_fragments({}, udp, 800);
  testing::Ipv4 early_end;
  // This piece ends at 808 and claims to be the last, while the true last piece, fed before it,
  // ends at 2400.
  early_end.fragment_offset = 800;
  const Bytes last_too_soon = testing::ipv4(early_end, Bytes(8, std::byte{0}));
  EXPECT_TRUE(feed({pieces[2], last_too_soon, pieces[0], pieces[1]}).empty());
  EXPECT_EQ(1u, left_out(LeftOut::Malformed));
}

TEST_F(Reassembly, DatagramPastTheLargestSizeIsMalformed) {
  testing::Ipv4 far;
  // 65528 + 16 = 65544, past the 65535 bytes a datagram may have.
  far.fragment_offset = 65528;
  const Bytes beyond = testing::ipv4(far, Bytes(16, std::byte{0}));
  const std::vector<Bytes> pieces = testing::ipv4_fragments({}, numbered_udp(100), 64);
  EXPECT_TRUE(feed({pieces[0], beyond}).empty());
  // The gap between the pieces never fills, so the entry is given up here. Its recorded fault
  // makes it count as malformed and not as incomplete.
  reassembler_.finish();
  EXPECT_EQ(1u, left_out(LeftOut::Malformed));
}

TEST_F(Reassembly, MissingPiecesAreCountedAtTheEnd) {
  const std::vector<Bytes> a =
      testing::ipv4_fragments({.identification = 1}, numbered_udp(3000), 1480);
  const std::vector<Bytes> b = testing::ipv6_fragments({}, 2, numbered_udp(3000), 1232);
  // One datagram lacks its middle, the other both ends, and the second has not even its headers
  // yet.
  EXPECT_TRUE(feed({a[0], a[2], b[1]}).empty());
  EXPECT_EQ(2u, reassembler_.in_progress());
  reassembler_.finish();
  EXPECT_EQ(2u, left_out(LeftOut::Incomplete));
  EXPECT_EQ(0u, reassembler_.in_progress());
  // Zero shows that what was added to the memory count for each entry was taken off again in full.
  EXPECT_EQ(0u, reassembler_.memory_in_use());
}

// The two share addresses and protocol, so the identification alone keeps their pieces apart.
TEST_F(Reassembly, InterleavedDatagramsCompleteInTheirOwnOrder) {
  const Bytes first = numbered_udp(2000, 1);
  const Bytes second = numbered_udp(2000, 2);
  const auto a = testing::ipv4_fragments({.identification = 1}, first, 1024);
  const auto b = testing::ipv4_fragments({.identification = 2}, second, 1024);
  const std::vector<Bytes> done = feed({a[0], b[0], b[1], a[1]});
  ASSERT_EQ(2u, done.size());
  expect_unfragmented(done[0], second);
  expect_unfragmented(done[1], first);
}

TEST_F(Reassembly, SnapCutPieceLeavesTheDatagramOutOnce) {
  const Bytes udp = numbered_udp(2392);
  const std::vector<Bytes> pieces = testing::ipv4_fragments({}, udp, 800);
  Bytes cut = pieces[1];
  cut.resize(100);
  // The original length is passed as that of the uncut piece, which marks the missing bytes as a
  // capture cut. feed() passes the cut size itself, and the piece would then be malformed.
  const Decoded decoded =
      decode_frame(LinkType::Raw, cut, static_cast<std::uint32_t>(pieces[1].size()));
  ASSERT_TRUE(std::holds_alternative<Fragment>(decoded));
  EXPECT_TRUE(feed({pieces[0]}).empty());
  EXPECT_FALSE(reassembler_.add(std::get<Fragment>(decoded), 0));
  // Coverage follows the length the header states, so the cut piece still fills its blocks and
  // this one completes the datagram.
  EXPECT_TRUE(feed({pieces[2]}).empty());
  EXPECT_EQ(1u, left_out(LeftOut::SnapCut));
  EXPECT_EQ(0u, reassembler_.in_progress());
}

TEST_F(Reassembly, StaleDatagramGivesWayToANewOneWithItsIdentification) {
  const Bytes old_udp = numbered_udp(2000, 1);
  const Bytes new_udp = numbered_udp(2000, 2);
  const auto old_pieces = testing::ipv4_fragments({}, old_udp, 1024);
  const auto new_pieces = testing::ipv4_fragments({}, new_udp, 1024);
  EXPECT_TRUE(feed({old_pieces[1]}, 0).empty());
  // At 31 s the old tail is past the 30 s limit. Were it kept, the new head would complete a
  // datagram with the old tail's bytes.
  const std::vector<Bytes> done = feed({new_pieces[0], new_pieces[1]}, 31 * SECOND);
  ASSERT_EQ(1u, done.size());
  expect_unfragmented(done[0], new_udp);
  EXPECT_EQ(1u, left_out(LeftOut::Incomplete));
}

TEST(ReassemblyMemory, StaysBoundedByGivingUpTheOldest) {
  constexpr std::size_t LIMIT = std::size_t{64} * 1024;
  FragmentReassembler reassembler(LIMIT);
  // All pieces have capture time 0, so none goes stale and entries are given up for memory alone.
  for (std::uint16_t id = 0; id < 200; ++id) {
    const auto pieces = testing::ipv4_fragments({.identification = id}, numbered_udp(8000), 4000);
    const Decoded decoded =
        decode_frame(LinkType::Raw, pieces[0], static_cast<std::uint32_t>(pieces[0].size()));
    EXPECT_FALSE(reassembler.add(std::get<Fragment>(decoded), 0));
    // The limit, plus at most the one datagram just added.
    EXPECT_LE(reassembler.memory_in_use(), LIMIT + std::size_t{8} * 1024);
  }
  const std::uint64_t given_up = reassembler.left_out()[LeftOut::Incomplete];
  // An entry takes roughly 4.3 KB: 4000 bytes of data, the fixed overhead, the flags and the
  // header. About 15 fit in 64 KB, so some 185 of the 200 are gone by now.
  EXPECT_GT(given_up, 150u);
  reassembler.finish();
  // finish() adds those still held, so each datagram is counted exactly once.
  EXPECT_EQ(200u, reassembler.left_out()[LeftOut::Incomplete]);
}

}  // namespace
}  // namespace qps::input
