/*
 * Pins the exact wording of the player's messages, line ends included, by filling the plain
 * structs by hand and comparing whole strings. Nothing is sent and no capture is read, so each
 * expected number can be worked out from the values set in the test itself.
 */
#include "play/play_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qps::play {
namespace {

// Two names are joined by "and" alone, five fill the limit with "and" before the last, and seven
// show five plus "2 more". `destinations` is a span over `seven`, which must therefore outlive
// `start`.
TEST(PlayTexts, TheFirstLineNamesFiveDestinationsAndCountsTheRest) {
  const std::vector<std::string> seven = {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.3:3", "10.0.0.4:4",
                                          "10.0.0.5:5", "10.0.0.6:6", "10.0.0.7:7"};
  Start start;
  start.input_name = "show.pcap";
  start.destinations = std::span(seven).first(2);
  EXPECT_EQ("quarlo-capture-play: playing show.pcap to 10.0.0.1:1 and 10.0.0.2:2\n",
            started_text(start));
  start.destinations = std::span(seven).first(5);
  EXPECT_EQ(
      "quarlo-capture-play: playing show.pcap to 10.0.0.1:1, 10.0.0.2:2, 10.0.0.3:3, 10.0.0.4:4 "
      "and 10.0.0.5:5\n",
      started_text(start));
  start.destinations = seven;
  start.keep_source_ports = true;
  start.at_ns = 1'797'537'600'000'000'000;
  EXPECT_EQ(
      "quarlo-capture-play: playing show.pcap to 10.0.0.1:1, 10.0.0.2:2, 10.0.0.3:3, 10.0.0.4:4, "
      "10.0.0.5:5 and 2 more, each from its captured source port, at 2026-12-17 "
      "20:00:00.000000 UTC\n",
      started_text(start));
}

// Destination i has i datagrams and 10 * i bytes, so the seven add up to 28 and 280. They are
// pushed from 7 down to 1: the first five get their own lines, and the last two merge into 2 + 1 =
// 3 datagrams, 30 bytes and the one failure.
TEST(PlayTexts, TheSummaryCountsEachOfFiveDestinationsAndTheRestTogether) {
  PlaySummary summary;
  summary.datagrams = 28;
  summary.bytes = 280;
  summary.passes = 2;
  summary.cut_short = true;
  for (std::uint64_t i = 7; i >= 1; --i) {
    summary.destinations.push_back({"10.0.0." + std::to_string(i) + ":9", i, i * 10, i == 1});
  }
  summary.left_out.add(input::LeftOut::SnapCut, 2);
  summary.left_out.add(input::LeftOut::TooLarge);
  summary.left_out.add(input::LeftOut::NotUdp, 40);  // never a datagram to play: not told
  // The two times lie 41,000 ns apart, which the text gives as 41 µs after --at.
  summary.at_ns = 1'000'000'000;
  summary.started_ns = 1'000'041'000;
  const std::string text = summary_text(summary);
  // The first line expects 0 send failures although one destination has 1, so the total is not
  // added up from the destinations.
  EXPECT_EQ(
      "quarlo-capture-play: 28 datagrams sent (280 bytes of payload) in 2 passes and 1 cut "
      "short; send failures: 0; schedule shifts: 0\n"
      "quarlo-capture-play: to 10.0.0.7:9: 7 datagrams (70 bytes); failures: 0\n"
      "quarlo-capture-play: to 10.0.0.6:9: 6 datagrams (60 bytes); failures: 0\n"
      "quarlo-capture-play: to 10.0.0.5:9: 5 datagrams (50 bytes); failures: 0\n"
      "quarlo-capture-play: to 10.0.0.4:9: 4 datagrams (40 bytes); failures: 0\n"
      "quarlo-capture-play: to 10.0.0.3:9: 3 datagrams (30 bytes); failures: 0\n"
      "quarlo-capture-play: to 2 more destinations: 3 datagrams (30 bytes); failures: 1\n"
      "quarlo-capture-play: datagrams left out: 2 cut by the snap length, 1 too large to send "
      "(over 65507 bytes to IPv4, 65527 to IPv6)\n"
      "quarlo-capture-play: started at 1970-01-01 00:00:01.000041 UTC, 41 µs after the time "
      "--at gave\n"
      "quarlo-capture-play: lateness against the schedule: median 0 µs, p99 0 µs, max 0 µs; "
      "sent early: 0\n",
      text);
}

TEST(PlayTexts, ErrorsAfterTheStartNameTheirPass) {
  EXPECT_EQ("pass 3: show.pcap: the file is empty",
            pass_error_text(3, "show.pcap: the file is empty"));
  EXPECT_EQ("--from 1:00.000 is past its last UDP datagram, at 42.300 s",
            part_empty_cause({std::chrono::seconds(60), std::nullopt},
                             std::chrono::milliseconds(42'300)));
  // With both ends given, the text names the range and not the last offset, even though datagrams
  // go on to 5 s.
  EXPECT_EQ("holds no UDP datagram from 1.000 s before 2.000 s",
            part_empty_cause({std::chrono::seconds(1), std::chrono::seconds(2)},
                             std::chrono::seconds(5)));
  // 9600 s is 2 * 3600 + 40 * 60.
  EXPECT_EQ("--at 12:00:00 was 2 h 40 min ago", past_cause("12:00:00", std::chrono::seconds(9600)));
}

}  // namespace
}  // namespace qps::play
