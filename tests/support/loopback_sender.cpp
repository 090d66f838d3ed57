/*
 * Sends datagrams from a bound UDP socket while the calling thread is pinned to one processor, and
 * uses an empty datagram to itself as a marker for delivery. Destruction restores the saved
 * affinity, so it should happen on the thread that constructed the object.
 */
#include "support/loopback_sender.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "support/udp_ports.hpp"

namespace qps::testing {

LoopbackSender::LoopbackSender(const std::string& host) : host_(host) {
  ::sched_getaffinity(0, sizeof saved_, &saved_);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(::sched_getcpu()), &one);
  ::sched_setaffinity(0, sizeof one, &one);
  const SocketAddress any = address_of(host_, 0);
  socket_.reset(::socket(any.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::bind(socket_.get(), any.get(), any.length()) != 0) std::abort();
  // Binding to port 0 let the kernel choose, so the real address has to be read back.
  self_ = *SocketAddress::bound_to(socket_.get());
}

LoopbackSender::~LoopbackSender() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

void LoopbackSender::send(const std::string& payload, std::uint16_t port, const std::string& host) {
  const SocketAddress to = address_of(host.empty() ? host_ : host, port);
  const ssize_t sent =
      ::sendto(socket_.get(), payload.data(), payload.size(), 0, to.get(), to.length());
  if (sent != static_cast<ssize_t>(payload.size())) std::abort();
}

bool LoopbackSender::wait_until_delivered(std::chrono::milliseconds timeout) {
  if (::sendto(socket_.get(), "", 0, 0, self_.get(), self_.length()) != 0) return false;
  pollfd ready{socket_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
  char ignored = 0;
  // A length of 0 identifies the marker; anything else in the queue counts as failure.
  return ::recv(socket_.get(), &ignored, 1, 0) == 0;
}

}  // namespace qps::testing
