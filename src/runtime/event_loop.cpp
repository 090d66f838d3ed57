/*
 * Waits on one epoll instance and turns its events into state: readiness bits per watched
 * descriptor and a running total of wakes. The waiting methods look at that state first and call
 * turn only while it falls short, so something that happened earlier ends a wait at once. wake
 * only writes to the eventfd, which is why another thread may call it; the watches and the total
 * have no lock and belong to the thread that runs turn.
 */
#include "runtime/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "main/fatal_error.hpp"

namespace qps {

namespace {

// Marks the waker's events apart from any descriptor's.
constexpr std::uint64_t WAKER_TOKEN = ~std::uint64_t{0};

}  // namespace

Result<EventLoop, IoError> EventLoop::create() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return Unexpected{IoError::from_errno(errno)};
  UniqueFd waker(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!waker.valid()) return Unexpected{IoError::from_errno(errno)};
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WAKER_TOKEN;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, waker.get(), &event) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return EventLoop(std::move(epoll), std::move(waker), Clock::now());
}

Result<void, IoError> EventLoop::add(int fd, std::uint32_t events) {
  epoll_event event{};
  // With edge triggering a change is reported once, so an owner should clear a bit only after an
  // operation would have blocked; otherwise the next wait may never end.
  event.events = events | EPOLLET;
  event.data.u64 = static_cast<std::uint64_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  watches_.push_back({fd, 0});
  return {};
}

void EventLoop::remove(int fd) {
  static_cast<void>(::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr));
  std::erase_if(watches_, [fd](const Watch& watch) { return watch.fd == fd; });
}

EventLoop::Watch* EventLoop::find(int fd) {
  for (Watch& watch : watches_) {
    if (watch.fd == fd) return &watch;
  }
  return nullptr;
}

const EventLoop::Watch* EventLoop::find(int fd) const {
  for (const Watch& watch : watches_) {
    if (watch.fd == fd) return &watch;
  }
  return nullptr;
}

std::uint32_t EventLoop::readiness(int fd) const {
  const Watch* watch = find(fd);
  return watch == nullptr ? 0 : watch->ready;
}

void EventLoop::clear_readiness(int fd, std::uint32_t events) {
  if (Watch* watch = find(fd)) watch->ready &= ~events;
}

void EventLoop::wait_ready(int fd, std::uint32_t events) {
  while ((readiness(fd) & (events | EPOLLERR | EPOLLHUP)) == 0) {
    // Without a watch no event could set a bit, and the loop would block forever.
    if (find(fd) == nullptr) QPS_FATAL("waiting for a descriptor the loop does not watch");
    turn();
  }
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // Can only fail if the counter is about to overflow, which a handful of
  // wakes never reaches.
  static_cast<void>(::write(waker_.get(), &one, sizeof one));
}

void EventLoop::wait_wakes(std::uint64_t count) {
  while (wakes_ < count) turn();
}

void EventLoop::turn() {
  std::array<epoll_event, 8> events{};
  int count = -1;
  do {
    count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
  } while (count < 0 && errno == EINTR);
  if (count < 0) QPS_FATAL("event loop failed: " + IoError::from_errno(errno).display());

  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[static_cast<std::size_t>(i)];
    if (event.data.u64 == WAKER_TOKEN) {
      std::uint64_t value = 0;
      // The read takes the whole counter and resets it: three wakes before one turn add 3 here.
      if (::read(waker_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
        wakes_ += value;
      }
      continue;
    }
    // Bits are added, so a new writable edge keeps an earlier readable one.
    if (Watch* watch = find(static_cast<int>(event.data.u64))) watch->ready |= event.events;
  }
}

}  // namespace qps
