#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace qps {

// The program's runtime: one epoll instance driven by the main thread, which
// runs the one task and waits here whenever the task waits for a descriptor
// or for another thread; pauses sleep outside the loop (runtime/pause.hpp),
// as nothing else needs the thread meanwhile. Readiness is
// edge-triggered and remembered per descriptor until the owner clears it,
// so an edge seen while waiting for something else is never lost.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the loop: the epoll instance and the descriptor that wakes it.
  static Result<EventLoop, IoError> create();

  EventLoop(EventLoop&&) noexcept = default;
  EventLoop& operator=(EventLoop&&) noexcept = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop() = default;

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT). `fd` must stay open until
  // `remove`.
  Result<void, IoError> add(int fd, std::uint32_t events);
  // Stops watching `fd` and forgets its readiness. Errors are ignored.
  void remove(int fd);

  // The readiness seen for `fd` since it was last cleared.
  std::uint32_t readiness(int fd) const;
  void clear_readiness(int fd, std::uint32_t events);
  // Runs the loop until `fd` is ready for one of `events`. An error or
  // hang-up on `fd` counts as ready: the next operation will report it.
  void wait_ready(int fd, std::uint32_t events);

  // Wakes the loop from another thread; the loop then reports `wakes()`.
  void wake();
  // How many wakes the loop has seen.
  std::uint64_t wakes() const { return wakes_; }
  // Runs the loop until `wakes()` reaches at least `count`.
  void wait_wakes(std::uint64_t count);

  // When the loop was built: the origin of the millisecond grid that
  // pauses are aligned to.
  Clock::time_point start() const { return start_; }

 private:
  struct Watch {
    int fd;
    std::uint32_t ready;
  };

  EventLoop(UniqueFd epoll, UniqueFd waker, Clock::time_point start)
      : epoll_(std::move(epoll)), waker_(std::move(waker)), start_(start) {}

  // Blocks until at least one event arrives and records it.
  void turn();
  Watch* find(int fd);
  const Watch* find(int fd) const;

  UniqueFd epoll_;
  UniqueFd waker_;
  Clock::time_point start_;
  std::vector<Watch> watches_;
  std::uint64_t wakes_ = 0;
};

}  // namespace qps
