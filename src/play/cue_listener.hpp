#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "play/play_error.hpp"
#include "play/play_schedule.hpp"

namespace qps::play {

// The socket a show waits on for its cue (--wait-for): any datagram that
// comes there starts it, so that a show controller starts every player at
// once. A group is joined; several players on one machine may wait on the
// same group and port, each getting the cue.
class CueListener {
 public:
  // Listens on "[ADDR:]PORT" (a port alone: every IPv4 address), joining
  // it on `interface` when it is a group. Fails with one line saying why:
  // the address, or the port in use.
  static Result<CueListener, PlayError> open(const std::string& text,
                                             const std::optional<std::string>& interface);

  // "0.0.0.0:7000": where it listens.
  const std::string& where() const { return where_; }

  // Waits for the cue, calling `tend` with CLOCK_MONOTONIC's time every
  // tenth of a second or so meanwhile; the cue's arrival on that clock, or
  // nullopt when a signal asked to stop first.
  std::optional<Nanoseconds> wait(const std::function<void(Nanoseconds)>& tend);

 private:
  CueListener(UniqueFd socket, std::string where)
      : socket_(std::move(socket)), where_(std::move(where)) {}

  UniqueFd socket_;
  std::string where_;
};

}  // namespace qps::play
