#include "record/sync_thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace qps::record {
namespace {

// A stop that comes while the thread takes up a request must still end it:
// stopping right after a request, many times over, never hangs. The rounds
// run on a thread of their own, so that a hang fails the test instead of
// holding it up: a hang is no round ending for a long while, however slow
// the machine.
TEST(SyncThread, StopRightAfterARequestAlwaysEnds) {
  constexpr int ROUNDS = 2000;
  constexpr std::chrono::seconds STUCK{60};
  int ends[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe(ends));  // fdatasync fails at once on a pipe: the rounds stay quick
  const int fd = ends[1];
  auto done = std::make_shared<std::atomic<int>>(0);
  std::thread([fd, done] {
    for (int round = 0; round < ROUNDS; ++round) {
      SyncThread sync(fd);
      sync.request();
      (void)sync.stop();
      done->fetch_add(1);
    }
  }).detach();
  int seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (seen < ROUNDS && std::chrono::steady_clock::now() - last_progress < STUCK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (const int now = done->load(); now != seen) {
      seen = now;
      last_progress = std::chrono::steady_clock::now();
    }
  }
  ASSERT_EQ(ROUNDS, seen) << "a stop never ended its thread";
  ::close(ends[0]);
  ::close(ends[1]);
}

// A write-behind that fails is no sync failure (the next sync reports what
// matters), and one asked for with a sync never takes its place. On a pipe
// the write-behind fails with ESPIPE and the sync with EINVAL.
TEST(SyncThread, AWriteBehindNeitherFailsNorStandsInForASync) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(0, ::pipe(ends));
  {
    SyncThread sync(ends[1]);
    for (int i = 0; i < 100; ++i) sync.write_behind(0);
    sync.request();
    sync.write_behind(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync.failure() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(EINVAL, sync.stop());
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

// A write-behind never reaches the last pages, where the next write goes,
// and a file too short for one gets none: a length of 0 would write back
// the whole file.
TEST(SyncThread, AWriteBehindStopsWellShortOfTheEnd) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  struct Case {
    std::uint64_t end;
    std::uint64_t reach;
  };
  const Case cases[] = {
      {0, 0},
      {4 * MIB, 0},
      {5 * MIB, 0},
      {6 * MIB - 1, 0},
      {6 * MIB, 2 * MIB},
      {7 * MIB + 123, 2 * MIB},
      {100 * MIB, 96 * MIB},
      {101 * MIB, 96 * MIB},
  };
  for (const Case& c : cases) {
    const std::uint64_t reach = write_behind_reach(c.end);
    EXPECT_EQ(c.reach, reach) << c.end;
    if (reach > 0) {
      EXPECT_GE(c.end - reach, 4 * MIB) << c.end;
    }
  }
}

// The reservation follows the rate over the last window: nothing for a
// slow recording, half a second's writing for a fast one, at most MOST,
// in whole STEPs from the end written or the last piece reserved.
TEST(ReserveAhead, ReservesHalfASecondOfWhatIsWrittenInSteps) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  struct Case {
    const char* name;
    std::uint64_t per_window;  // bytes written in each 250 ms
    std::uint64_t ahead;       // how far past the end it then reserves
  };
  const Case cases[] = {
      {"4 MiB/s: less than a step in half a second", 1 * MIB, 0},
      {"64 MiB/s: 32 MiB", 16 * MIB, 32 * MIB},
      {"100 MiB/s: 50 MiB, in whole steps", 25 * MIB, 48 * MIB},
      {"400 MiB/s: no more than MOST", 100 * MIB, ReserveAhead::MOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReserveAhead plan;
    const auto start = ReserveAhead::Clock::now();
    plan.written(start, 0);
    EXPECT_FALSE(plan.next()) << "no rate yet";
    const std::uint64_t end = c.per_window + 12345;  // past a page's start
    plan.written(start + ReserveAhead::WINDOW, end);
    // Whole steps, one after the other, until `ahead` past the end is
    // reserved, and no step more.
    std::uint64_t expected_from = (end + 4095) / 4096 * 4096;
    while (const auto piece = plan.next()) {
      EXPECT_EQ(expected_from, piece->first);
      EXPECT_EQ(ReserveAhead::STEP, piece->second);
      expected_from += piece->second;
    }
    if (c.ahead == 0) {
      EXPECT_EQ(0, plan.reserved());
    } else {
      EXPECT_GE(plan.reserved(), end + c.ahead);
      EXPECT_LT(plan.reserved(), end + c.ahead + ReserveAhead::STEP);
    }

    // A write that overtook the reservation: the next piece starts at the
    // end written, not behind it.
    if (c.ahead != 0) {
      const std::uint64_t overtaken = plan.reserved() + 3 * MIB + 1;
      plan.written(start + ReserveAhead::WINDOW + milliseconds(1), overtaken);
      const auto piece = plan.next();
      ASSERT_TRUE(piece);
      EXPECT_EQ((overtaken + 4095) / 4096 * 4096, piece->first);
    }
  }
}

}  // namespace
}  // namespace qps::record
