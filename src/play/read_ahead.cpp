/*
 * Keeps a ring of entries beside an arena used as a ring of bytes: push copies each payload in one
 * piece at `end_` or, if the tail is too short, at the start, and pop frees room by moving past
 * the oldest entries.
 */
#include "play/read_ahead.hpp"

#include <cstring>

namespace qps::play {

ReadAhead::ReadAhead() : arena_(std::make_unique<std::byte[]>(ARENA_BYTES)) {}

bool ReadAhead::fits(std::size_t size) const {
  if (empty()) return size <= ARENA_BYTES;
  if (count_ == MAX_DATAGRAMS) return false;
  const std::size_t oldest = (*this)[0].at;
  if (wrapped_) return end_ + size <= oldest;
  // With `end_` at 250,000 and the oldest at 20,000, 15,000 bytes exceed the tail's 12,144 but fit
  // in front.
  return end_ + size <= ARENA_BYTES || size <= oldest;
}

void ReadAhead::push(Nanoseconds offset, std::uint32_t destination, std::uint32_t socket,
                     std::span<const std::byte> payload) {
  if (empty()) {
    end_ = 0;
    wrapped_ = false;
  } else if (!wrapped_ && end_ + payload.size() > ARENA_BYTES) {
    end_ = 0;
    wrapped_ = true;
  }
  Entry& entry = entries_[(first_ + count_) % MAX_DATAGRAMS];
  entry = Entry{offset, destination, socket, static_cast<std::uint32_t>(end_),
                static_cast<std::uint32_t>(payload.size())};
  if (!payload.empty()) std::memcpy(arena_.get() + end_, payload.data(), payload.size());
  end_ += payload.size();
  ++count_;
}

void ReadAhead::pop(std::size_t count) {
  const std::size_t was = count_ == 0 ? 0 : (*this)[0].at;
  first_ = (first_ + count) % MAX_DATAGRAMS;
  count_ -= count;
  // The oldest now lies before the one it follows: the wrap is behind it.
  if (count_ != 0 && wrapped_ && (*this)[0].at < was) wrapped_ = false;
}

}  // namespace qps::play
