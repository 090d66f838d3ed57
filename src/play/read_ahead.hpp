#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "play/play_schedule.hpp"

namespace qps::play {

// The datagrams read before they are due, their payloads copied out of the
// input's buffers into one arena of fixed size, in order. What it holds is
// bounded whatever the datagrams' sizes: at most MAX_DATAGRAMS of them and
// ARENA_BYTES of payload, but always one, even the largest. Nothing is
// allocated after it is made.
class ReadAhead {
 public:
  static constexpr std::size_t MAX_DATAGRAMS = 64;
  static constexpr std::size_t ARENA_BYTES = std::size_t{256} * 1024;

  struct Entry {
    Nanoseconds offset{0};          // into the pass, scaled by the speed
    std::uint32_t destination = 0;  // where it goes, and from which socket,
    std::uint32_t socket = 0;       // as the sender numbers them
    std::uint32_t at = 0;           // where its payload lies in the arena
    std::uint32_t size = 0;
  };

  ReadAhead();

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Whether a payload of `size` bytes can be taken now; always when empty.
  bool fits(std::size_t size) const;
  // Takes a copy of `payload`, which must fit().
  void push(Nanoseconds offset, std::uint32_t destination, std::uint32_t socket,
            std::span<const std::byte> payload);

  // The `i`th from the oldest.
  const Entry& operator[](std::size_t i) const { return entries_[(first_ + i) % MAX_DATAGRAMS]; }
  std::span<const std::byte> payload(const Entry& entry) const {
    return {arena_.get() + entry.at, entry.size};
  }
  // Lets go of the `count` oldest.
  void pop(std::size_t count);

 private:
  std::unique_ptr<std::byte[]> arena_;
  std::array<Entry, MAX_DATAGRAMS> entries_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t end_ = 0;  // where the next payload goes, unless it wraps
  // Whether the newest payloads lie at the arena's start, before the oldest.
  bool wrapped_ = false;
};

}  // namespace qps::play
