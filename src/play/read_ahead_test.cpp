/*
 * Drives ReadAhead against a plain model. The first test pushes and pops payloads in a seeded
 * random order and compares what is about to be popped, byte by byte, with a deque of copies; the
 * second pins down the limits on datagram count and arena bytes. Payloads come from payload_of(),
 * so either side can be rebuilt from a size and a tag.
 */
#include "play/read_ahead.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace qps::play {
namespace {

std::vector<std::byte> payload_of(std::size_t size, std::uint32_t tag) {
  std::vector<std::byte> payload(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Each tag starts 31 further along the byte cycle, so tag 1 begins 31, 32, 33 and a payload
    // mixed up with its neighbour shows.
    payload[i] = static_cast<std::byte>((std::size_t{tag} * 31 + i) & 0xFF);
  }
  return payload;
}

TEST(ReadAhead, KeepsEveryPayloadWholeAndInOrderWithinItsBounds) {
  // Sizes from none to the largest datagram, taken and let go of at random,
  // against a plain queue of copies.
  std::mt19937 random(7);
  ReadAhead ahead;
  std::deque<std::vector<std::byte>> expected;
  std::uint32_t tag = 0;
  for (int round = 0; round < 20'000; ++round) {
    const std::size_t size = random() % 4 == 0 ? random() % 65528 : random() % 1500;
    // A datagram that does not fit falls through to the popping branch, so a full queue drains
    // instead of stalling the run.
    if (random() % 3 != 0 && ahead.fits(size)) {
      ahead.push(Nanoseconds(tag), tag, tag + 1, payload_of(size, tag));
      expected.push_back(payload_of(size, tag));
      ++tag;
    } else if (!ahead.empty()) {
      const std::size_t count = 1 + random() % ahead.size();
      for (std::size_t i = 0; i < count; ++i) {
        const ReadAhead::Entry& entry = ahead[i];
        const auto got = ahead.payload(entry);
        ASSERT_EQ(expected[i].size(), got.size());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected[i].begin()));
        ASSERT_EQ(entry.destination + 1, entry.socket);
      }
      ahead.pop(count);
      expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(count));
    }
    ASSERT_EQ(expected.size(), ahead.size());
    ASSERT_LE(ahead.size(), ReadAhead::MAX_DATAGRAMS);
  }
}

TEST(ReadAhead, TakesTheLargestDatagramWhenEmptyAndNoMoreThanItsCount) {
  ReadAhead ahead;
  EXPECT_TRUE(ahead.fits(65527));
  ahead.push(Nanoseconds(0), 0, 0, payload_of(65527, 1));
  for (std::size_t i = 1; i < ReadAhead::MAX_DATAGRAMS; ++i) {
    ASSERT_TRUE(ahead.fits(10));
    ahead.push(Nanoseconds(0), 0, 0, payload_of(10, 2));
  }
  // Even an empty payload is refused once MAX_DATAGRAMS are held.
  EXPECT_FALSE(ahead.fits(0));
  ahead.pop(ahead.size());
  EXPECT_TRUE(ahead.fits(ReadAhead::ARENA_BYTES));
  EXPECT_FALSE(ahead.fits(ReadAhead::ARENA_BYTES + 1));
}

}  // namespace
}  // namespace qps::play
