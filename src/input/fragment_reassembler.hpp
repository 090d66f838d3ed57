#pragma once

// The reassembler: fragments of IPv4 and IPv6 datagrams in, whole UDP
// datagrams out.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "input/frame_decoder.hpp"

namespace qps::input {

// Memory the reassembler may hold for datagrams in progress, well under the
// program's budget; enough for 64 datagrams of the largest size at once.
inline constexpr std::size_t DEFAULT_REASSEMBLY_MEMORY = std::size_t{4} * 1024 * 1024;
// A datagram still incomplete this long after its first fragment (capture
// time) is given up, so that a reused identification cannot join old pieces.
inline constexpr std::int64_t REASSEMBLY_TIMEOUT_NS = 30'000'000'000;

// A UDP datagram whose fragments are all in, and the frame as if it had
// never been fragmented (the first fragment's link header, of `link`, an
// unfragmented IP header, then the whole datagram), which `datagram` views.
struct Reassembled {
  LinkType link = LinkType::Ethernet;
  std::span<const std::byte> frame;
  output::UdpDatagram datagram;
};

// Collects fragments of IPv4 and IPv6 datagrams until each is complete,
// and hands back the UDP datagram it holds. Duplicates are dropped;
// fragments that overlap with different bytes, run past the datagram's end
// or its largest size make the datagram malformed; a whole datagram that is
// no UDP is counted as such. Held memory stays under the limit plus one
// datagram: the oldest datagrams in progress are given up (counted as
// incomplete) to make room.
class FragmentReassembler {
 public:
  explicit FragmentReassembler(std::size_t memory_limit = DEFAULT_REASSEMBLY_MEMORY);
  FragmentReassembler(const FragmentReassembler&) = delete;
  FragmentReassembler& operator=(const FragmentReassembler&) = delete;
  ~FragmentReassembler();

  // Adds a fragment captured at `time_ns`. Returns the UDP datagram it
  // completed, which views storage of the reassembler valid until the next
  // add(); nothing while the datagram is incomplete or when it is left out.
  std::optional<Reassembled> add(const Fragment& fragment, std::int64_t time_ns);

  // Gives up every datagram still in progress.
  void finish();

  // Datagrams left out so far: incomplete, malformed, cut by the snap
  // length, not UDP.
  const LeftOutCounts& left_out() const { return left_out_; }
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
  LeftOutCounts left_out_;
};

}  // namespace qps::input
