/*
 * Plays small pcap files, built frame by frame and written to a temporary directory, through
 * PassInput. The first test stops reading at a deadline and checks that the next call goes on from
 * there; the second cuts a part out of a capture and checks which clock each offset counts from.
 * TCP frames serve as records that are read but never handed out.
 */
#include "play/pass_input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "format/network_constants.hpp"
#include "support/frame_builder.hpp"
#include "support/temp_dir.hpp"

namespace qps::play {
namespace {

using std::chrono::milliseconds;
using testing::CapturedFrame;

// With this value next() does not look at the clock, so it cannot answer Later.
constexpr Nanoseconds NO_DEADLINE = Nanoseconds::max();

// `us` counts from a fixed start second and is split into whole seconds and the rest: 1'000'000 is
// one second later with fraction 0.
CapturedFrame udp_at(const std::string& payload, std::uint32_t us) {
  CapturedFrame frame;
  frame.frame = testing::ethernet(
      0x0800, testing::ipv4({}, testing::udp(8022, 9763, testing::bytes_of(payload))));
  frame.seconds = 1'700'000'000 + us / 1'000'000;
  frame.fraction = us % 1'000'000;
  return frame;
}

// Protocol 6 is TCP, so the selector yields no datagram, yet the record's time still counts, as
// for the first record of a part.
CapturedFrame tcp_at(std::uint32_t us) {
  CapturedFrame frame;
  frame.frame = testing::ethernet(
      0x0800, testing::ipv4({.protocol = 6}, testing::bytes_of(std::string(20, '\0'))));
  frame.seconds = 1'700'000'000 + us / 1'000'000;
  frame.fraction = us % 1'000'000;
  return frame;
}

// A at 0, B at 10 ms, then many records of no interest, then C at 1 s.
std::string long_stretch_capture() {
  std::vector<CapturedFrame> frames = {udp_at("A", 0), udp_at("B", 10'000)};
  // These lie from 20 ms to just under 40 ms, so the capture stays in time order up to C.
  for (std::uint32_t i = 0; i < 20'000; ++i) frames.push_back(tcp_at(20'000 + i));
  frames.push_back(udp_at("C", 1'000'000));
  return testing::pcap_file(1, frames);
}

struct Got {
  PassInput::Step step;
  std::string payload;
  Nanoseconds offset{0};
};

Got next(PassInput& input, Nanoseconds deadline) {
  PassInput::Datagram datagram;
  auto step = input.next(deadline, datagram);
  EXPECT_TRUE(step.has_value());
  // A failed read has already failed the test above; End is returned so that there is a step to
  // compare.
  if (!step || *step != PassInput::Step::Datagram) {
    return {step ? *step : PassInput::Step::End, {}, Nanoseconds(0)};
  }
  // The payload is copied into a string because the datagram only views buffers that the next read
  // may reuse.
  return {*step,
          std::string(reinterpret_cast<const char*>(datagram.datagram.payload.data()),
                      datagram.datagram.payload.size()),
          datagram.offset};
}

TEST(PassInput, ReadingAheadStopsAtItsDeadlineAndGoesOnWhereItStopped) {
  const testing::TempDir dir;
  const std::string path = dir.write("stretch.pcap", long_stretch_capture()).string();
  auto opened = PassInput::open(path, nullptr, {}, MAX_UDP_PAYLOAD_IPV6);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  PassInput& input = *opened;
  EXPECT_EQ("A", next(input, NO_DEADLINE).payload);
  EXPECT_EQ(milliseconds(10), next(input, NO_DEADLINE).offset);
  // B is due: the stretch before C waits, and nothing of it is lost.
  EXPECT_EQ(PassInput::Step::Later, next(input, Nanoseconds(0)).step);
  // C's offset still counts from A: stopping at the deadline did not restart the schedule.
  const Got c = next(input, NO_DEADLINE);
  EXPECT_EQ("C", c.payload);
  EXPECT_EQ(milliseconds(1000), c.offset);
  EXPECT_EQ(PassInput::Step::End, next(input, NO_DEADLINE).step);
}

TEST(PassInput, APartCountsFromTheFirstRecordAndItsPassFromItsFirstDatagram) {
  const testing::TempDir dir;
  // A record of no interest first, at 0; datagrams at 1, 2, 3 and 4 s.
  const std::string path =
      dir.write("part.pcap",
                testing::pcap_file(1, {tcp_at(0), udp_at("1", 1'000'000), udp_at("2", 2'000'000),
                                       udp_at("3", 3'000'000), udp_at("4", 4'000'000)}))
          .string();
  auto opened = PassInput::open(path, nullptr, CapturePart{milliseconds(1500), milliseconds(3000)},
                                MAX_UDP_PAYLOAD_IPV6);
  ASSERT_TRUE(opened.has_value());
  // The part is measured from the TCP record at 0, so "1" at 1 s comes before 1.5 s and is
  // skipped. "2" is the first datagram inside, and the pass counts from it, hence offset 0.
  const Got first = next(*opened, NO_DEADLINE);
  EXPECT_EQ("2", first.payload);
  EXPECT_EQ(Nanoseconds(0), first.offset);
  // --to is not part of the part.
  EXPECT_EQ(PassInput::Step::End, next(*opened, NO_DEADLINE).step);
  // "1" was skipped, "2" handed out, and "3" had to be found to know that the part was over; "4"
  // was not read.
  EXPECT_EQ(3u, opened->datagrams_seen());
  EXPECT_EQ(milliseconds(3000), opened->last_offset());
}

}  // namespace
}  // namespace qps::play
