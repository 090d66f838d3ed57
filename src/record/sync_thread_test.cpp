#include "record/sync_thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qps::record {
namespace {

// A stop that comes while the thread takes up a request must still end it:
// stopping right after a request, many times over, never hangs. The rounds
// run on a thread of their own, so that a hang fails the test instead of
// holding it up.
TEST(SyncThread, StopRightAfterARequestAlwaysEnds) {
  constexpr int ROUNDS = 20000;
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done->load() < ROUNDS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ROUNDS, done->load()) << "a stop never ended its thread";
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace qps::record
