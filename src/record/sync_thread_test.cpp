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
    for (int i = 0; i < 100; ++i) sync.write_behind();
    sync.request();
    sync.write_behind();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync.failure() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(EINVAL, sync.stop());
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace qps::record
