#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "prepare/frame_decoder.hpp"

namespace qps::prepare {

// Memory the reassembler may hold for datagrams in progress, well under the
// program's budget; enough for 64 datagrams of the largest size at once.
inline constexpr std::size_t DEFAULT_REASSEMBLY_MEMORY = std::size_t{4} * 1024 * 1024;
// A datagram still incomplete this long after its first fragment (capture
// time) is given up, so that a reused identification cannot join old pieces.
inline constexpr std::int64_t REASSEMBLY_TIMEOUT_NS = 30'000'000'000;

// A datagram whose fragments are all in: the frame as if it had never been
// fragmented (the first fragment's link header, an unfragmented IP header,
// then the whole fragmentable part from `data_offset` on).
struct Reassembled {
  FragmentKey key;
  std::uint8_t next_header = 0;  // of the fragmentable part
  std::span<const std::byte> frame;
  std::size_t data_offset = 0;
};

// Collects fragments of IPv4 and IPv6 datagrams until each is complete.
// Duplicates are dropped; fragments that overlap with different bytes, run
// past the datagram's end or its largest size make the datagram malformed.
// Held memory stays under the limit plus one datagram: the oldest datagrams
// in progress are given up (counted as incomplete) to make room.
class FragmentReassembler {
 public:
  explicit FragmentReassembler(std::size_t memory_limit = DEFAULT_REASSEMBLY_MEMORY);
  FragmentReassembler(const FragmentReassembler&) = delete;
  FragmentReassembler& operator=(const FragmentReassembler&) = delete;
  ~FragmentReassembler();

  // Adds a fragment captured at `time_ns`. Returns the datagram it completed,
  // which views storage of the reassembler valid until the next add().
  std::optional<Reassembled> add(const Fragment& fragment, std::int64_t time_ns);

  // Gives up every datagram still in progress.
  void finish();

  // Datagrams given up so far, by reason: Incomplete, Malformed, SnapCut.
  const std::array<std::uint64_t, LEFT_OUT_KINDS>& left_out() const { return left_out_; }
  std::size_t memory_in_use() const { return memory_; }
  std::size_t in_progress() const { return entries_.size(); }

 private:
  struct Entry;
  using Entries = std::list<Entry>;
  struct KeyHash {
    std::size_t operator()(const FragmentKey& key) const;
  };

  void give_up(Entries::iterator entry);
  void merge(Entry& entry, const Fragment& fragment);
  void merge_blocks(Entry& entry, const Fragment& fragment, std::size_t first_block,
                    std::size_t last_block);
  bool rebuild(Entry& entry);

  std::size_t memory_limit_;
  std::size_t memory_ = 0;
  Entries entries_;  // oldest first
  std::unordered_map<FragmentKey, Entries::iterator, KeyHash> index_;
  std::vector<std::byte> completed_;
  std::array<std::uint64_t, LEFT_OUT_KINDS> left_out_{};
};

}  // namespace qps::prepare
