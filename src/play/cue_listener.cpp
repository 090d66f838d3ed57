/*
 * Opens a UDP socket on the first usable address a text stands for, then waits there until
 * something arrives, and reports when that was. The wait runs in short rounds, so that the
 * caller's upkeep and a request to stop get their turn between them.
 */
#include "play/cue_listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/interruption.hpp"
#include "base/shown_text.hpp"
#include "net/address_text.hpp"
#include "net/multicast_group.hpp"
#include "play/play_clock.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

constexpr int LOOK_INTERVAL_MS = 100;

}  // namespace

// Tries the addresses in order and keeps the first that can be bound and, for a group, joined. A
// failure only replaces `last`, so the caller hears about the last address tried.
Result<CueListener, PlayError> CueListener::open(const std::string& text,
                                                 const std::optional<std::string>& interface) {
  auto addresses = listen_addresses(text);
  if (!addresses) {
    return Unexpected{PlayError(PlayError::Kind::Cue, wait_subject(shown_name(text)),
                                addresses.error().display())};
  }
  std::optional<PlayError> last;
  for (const SocketAddress& address : *addresses) {
    const std::string subject = wait_subject(address.to_string());
    UniqueFd socket(::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      last.emplace(PlayError::Kind::Cue, subject, IoError::from_errno(errno).display());
      continue;
    }
    // Every player waiting on a group gets the cue; a unicast port taken
    // twice would hand it to one only, so it stays the first one's.
    const bool group = is_multicast(address);
    const int on = 1;
    // This has to come before bind(), which is where the system decides whether the port may be
    // shared.
    if (group) (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.get(), address.get(), address.length()) != 0) {
      last.emplace(PlayError::Kind::Cue, subject, IoError::from_errno(errno).display());
      continue;
    }
    auto joined = join_multicast_group(socket.get(), address, group ? interface : std::nullopt);
    if (!joined) {
      last.emplace(PlayError::Kind::Cue, subject, joined.error().display());
      continue;
    }
    const auto bound = SocketAddress::bound_to(socket.get());
    return CueListener(std::move(socket), bound ? bound->to_string() : address.to_string());
  }
  return Unexpected{std::move(*last)};
}

// `tend` runs in the same thread before each poll, so a slow one delays both the noticing of the
// cue and the time reported for it.
std::optional<Nanoseconds> CueListener::wait(const std::function<void(Nanoseconds)>& tend) {
  for (;;) {
    if (interruption() != 0) return std::nullopt;
    tend(monotonic_now());
    pollfd ready{socket_.get(), POLLIN, 0};
    // A timeout and a poll cut short by a signal both go round again, where interruption() is
    // looked at first.
    if (::poll(&ready, 1, LOOK_INTERVAL_MS) <= 0) continue;
    const Nanoseconds came = monotonic_now();
    // The time is already taken. One byte is enough, as the system drops the rest of a datagram
    // that does not fit, and its content does not matter.
    std::array<char, 1> ignored{};
    (void)::recv(socket_.get(), ignored.data(), ignored.size(), MSG_DONTWAIT);
    return came;
  }
}

}  // namespace qps::play
