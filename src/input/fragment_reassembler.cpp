/*
 * Joins IP fragments into whole frames and decodes the UDP datagram inside. add() drops stale
 * entries, finds or creates the entry for the fragment's key, merges the bytes, and once coverage
 * is complete rebuilds the frame in completed_ and decodes it. Entries sit in a list in order of
 * arrival, with index_ mapping each key to its list position, so both must change together.
 * memory_ is the running sum of the entries' memory(), which is why an entry's share is taken off
 * before it changes or goes. A datagram that fails is counted once, in give_up().
 */
#include "input/fragment_reassembler.hpp"

#include <algorithm>
#include <cstring>

#include "format/byte_order.hpp"
#include "format/network_constants.hpp"
#include "output/ip_checksum.hpp"

namespace qps::input {

namespace {

// The largest fragmentable part: an IP length field holds 16 bits.
constexpr std::size_t MAX_DATAGRAM = 65535;
// What an entry costs beside its bytes, so that many small ones count too.
constexpr std::size_t ENTRY_OVERHEAD = 256;

// Later capture times only: captures merged from several sources may step back.
bool stale(std::int64_t first_seen_ns, std::int64_t now_ns) {
  // The order is tested first, so the unsigned difference cannot wrap, and a signed subtraction
  // that might overflow is avoided. An age of exactly the timeout is not yet stale.
  return now_ns > first_seen_ns &&
         static_cast<std::uint64_t>(now_ns) - static_cast<std::uint64_t>(first_seen_ns) >
             static_cast<std::uint64_t>(REASSEMBLY_TIMEOUT_NS);
}

}  // namespace

// One datagram in progress. Coverage is tracked in blocks apart from the bytes, so an entry whose
// bytes were dropped can still be recognised as complete.
struct FragmentReassembler::Entry {
  FragmentKey key;
  std::int64_t first_seen_ns = 0;
  std::vector<std::byte> data;
  std::vector<bool> filled;  // one flag per block of FRAGMENT_BLOCK_LEN bytes
  std::size_t blocks_filled = 0;
  // Highest end of the fragments seen, kept so that one running past the total is noticed
  // whichever of the two came first.
  std::size_t max_end = 0;
  std::optional<std::size_t> total;  // known once the last fragment came
  // From the fragment at offset 0.
  LinkType link = LinkType::Ethernet;
  std::vector<std::byte> prefix;
  std::size_t ip_offset = 0;
  std::size_t next_header_offset = 0;
  std::uint8_t next_header = 0;
  // Set once the datagram cannot be written; its bytes are then dropped.
  std::optional<LeftOut> fault;

  // Capacity is counted rather than size, as that is what the vectors really hold.
  std::size_t memory() const {
    return ENTRY_OVERHEAD + data.capacity() + filled.capacity() / 8 + prefix.capacity();
  }
  // A block is counted only when its flag first turns true, so comparing counts is enough. A total
  // of 3001 bytes needs (3001 + 7) / 8 = 376 blocks.
  bool complete() const {
    return total && !prefix.empty() &&
           blocks_filled == (*total + FRAGMENT_BLOCK_LEN - 1) / FRAGMENT_BLOCK_LEN;
  }
};

std::size_t FragmentReassembler::KeyHash::operator()(const FragmentKey& key) const {
  std::uint64_t hash = 14695981039346656037u;
  // Multiplying after each xor makes the result depend on the order of the values. The product
  // wraps, as unsigned arithmetic allows.
  const auto mix = [&hash](std::uint64_t value) {
    hash ^= value;
    hash *= 1099511628211u;
  };
  for (std::uint8_t byte : key.addresses.source) mix(byte);
  for (std::uint8_t byte : key.addresses.destination) mix(byte);
  mix(key.identification);
  mix(key.protocol);
  mix(key.addresses.ipv6 ? 1 : 0);
  return static_cast<std::size_t>(hash);
}

FragmentReassembler::FragmentReassembler(std::size_t memory_limit) : memory_limit_(memory_limit) {}

// Defined here because destroying the list needs the complete Entry, which the header only
// declares.
FragmentReassembler::~FragmentReassembler() = default;

// A recorded fault is the reason counted; without one the datagram was merely incomplete. The list
// erase comes last, since the lines before it still read the entry.
void FragmentReassembler::give_up(Entries::iterator entry) {
  left_out_.add(entry->fault.value_or(LeftOut::Incomplete));
  memory_ -= entry->memory();
  index_.erase(entry->key);
  entries_.erase(entry);
}

void FragmentReassembler::finish() {
  while (!entries_.empty()) give_up(entries_.begin());
}

// Block by block, for a fragment that overlaps what is already in.
void FragmentReassembler::merge_blocks(Entry& entry, const Fragment& fragment,
                                       std::size_t first_block, std::size_t last_block) {
  const std::size_t offset = fragment.offset;
  const std::size_t end = offset + fragment.length;
  for (std::size_t block = first_block; block < last_block; ++block) {
    const std::size_t from = block * FRAGMENT_BLOCK_LEN;
    // The last block may be short: a fragment of 44 bytes at offset 2960 ends at 3004, so its
    // block 375 covers 3000 to 3004 only.
    const std::size_t to = std::min(from + FRAGMENT_BLOCK_LEN, end);
    if (entry.filled[block]) {
      // A duplicate is harmless; different bytes leave no true datagram.
      if (!entry.fault && std::memcmp(entry.data.data() + from,
                                      fragment.data.data() + (from - offset), to - from) != 0) {
        entry.fault = LeftOut::Malformed;
        std::vector<std::byte>().swap(entry.data);
      }
      continue;
    }
    // Coverage advances even after a fault, so that the datagram can still complete and be
    // counted.
    entry.filled[block] = true;
    ++entry.blocks_filled;
    if (!entry.fault) {
      std::memcpy(entry.data.data() + from, fragment.data.data() + (from - offset), to - from);
    }
  }
}

void FragmentReassembler::merge(Entry& entry, const Fragment& fragment) {
  const std::size_t offset = fragment.offset;
  const std::size_t end = offset + fragment.length;
  // Here and below, value_or keeps the first fault found, which is the reason finally counted.
  if (end > MAX_DATAGRAM) entry.fault = entry.fault.value_or(LeftOut::Malformed);
  // The fragment without "more" fixes the total length. A second one may repeat that end but not
  // move it.
  if (!fragment.more) {
    if (entry.total && *entry.total != end) {
      entry.fault = entry.fault.value_or(LeftOut::Malformed);
    } else {
      entry.total = end;
    }
  }
  entry.max_end = std::max(entry.max_end, end);
  if (entry.total && entry.max_end > *entry.total) {
    entry.fault = entry.fault.value_or(LeftOut::Malformed);
  }
  if (fragment.data.size() < fragment.length) {
    entry.fault = entry.fault.value_or(LeftOut::SnapCut);
  }
  if (entry.fault) {
    // The bytes will never be written; keep only the coverage, to count the
    // datagram once when it is complete or given up.
    std::vector<std::byte>().swap(entry.data);
  }

  // Clamping the end to 65535 bytes keeps the flags to at most 8192 blocks, however far a fragment
  // claims to reach.
  const std::size_t last_block =
      (std::min(end, MAX_DATAGRAM) + FRAGMENT_BLOCK_LEN - 1) / FRAGMENT_BLOCK_LEN;
  if (entry.filled.size() < last_block) entry.filled.resize(last_block, false);
  // Gaps before this fragment are zero until their pieces come; rebuild() runs only without a
  // fault and with the blocks all filled.
  if (!entry.fault && entry.data.size() < end) entry.data.resize(end);
  const std::size_t first_block = offset / FRAGMENT_BLOCK_LEN;
  const auto first_flag = entry.filled.begin() + static_cast<std::ptrdiff_t>(first_block);
  const auto last_flag = entry.filled.begin() + static_cast<std::ptrdiff_t>(last_block);
  // A fragment without data has first_block equal to last_block and falls to merge_blocks(), which
  // then does nothing; it can still have set the total.
  if (first_block < last_block && std::none_of(first_flag, last_flag, [](bool f) { return f; })) {
    // The usual fragment overlaps nothing already in: one copy.
    std::fill(first_flag, last_flag, true);
    entry.blocks_filled += last_block - first_block;
    if (!entry.fault) {
      std::memcpy(entry.data.data() + offset, fragment.data.data(), end - offset);
    }
  } else {
    merge_blocks(entry, fragment, first_block, last_block);
  }

  // The first piece at offset 0 supplies the headers and later copies do not replace them. This is
  // done for a faulted entry too, as complete() needs a prefix.
  if (offset == 0 && entry.prefix.empty()) {
    entry.link = fragment.link;
    entry.prefix.assign(fragment.prefix.begin(), fragment.prefix.end());
    entry.ip_offset = fragment.ip_offset;
    entry.next_header_offset = fragment.next_header_offset;
    entry.next_header = fragment.next_header;
  }
}

// Builds the frame as if never fragmented into completed_; false when its IP
// length field cannot hold it.
bool FragmentReassembler::rebuild(Entry& entry) {
  const std::size_t data_length = *entry.total;
  // With 14 bytes of Ethernet, 20 of IPv4 and 3008 of data this is 34 - 14 + 3008 = 3028.
  const std::size_t ip_length = entry.prefix.size() - entry.ip_offset + data_length;
  completed_.assign(entry.prefix.begin(), entry.prefix.end());
  const std::size_t ip = entry.ip_offset;
  if (entry.key.addresses.ipv6) {
    if (ip_length - IPV6_HEADER_LEN > MAX_DATAGRAM) return false;
    // The prefix ends before the fragment header, so the byte that named that header must now name
    // what followed it.
    completed_[entry.next_header_offset] = static_cast<std::byte>(entry.next_header);
    store_be(&completed_[ip + IPV6_PAYLOAD_LENGTH_OFFSET],
             static_cast<std::uint16_t>(ip_length - IPV6_HEADER_LEN));
  } else {
    if (ip_length > MAX_DATAGRAM) return false;
    store_be(&completed_[ip + IPV4_TOTAL_LENGTH_OFFSET], static_cast<std::uint16_t>(ip_length));
    // Only "don't fragment" stays of the flags; the offset is 0.
    std::byte* flags = &completed_[ip + IPV4_FLAGS_OFFSET];
    store_be(flags, static_cast<std::uint16_t>(load_be<std::uint16_t>(flags) & IPV4_DONT_FRAGMENT));
    // The checksum covers its own field, which has to be 0 while the sum is taken.
    store_be(&completed_[ip + IPV4_CHECKSUM_OFFSET], std::uint16_t{0});
    store_be(
        &completed_[ip + IPV4_CHECKSUM_OFFSET],
        output::ipv4_header_checksum(std::span(completed_).subspan(ip, entry.prefix.size() - ip)));
  }
  completed_.insert(completed_.end(), entry.data.begin(),
                    entry.data.begin() + static_cast<std::ptrdiff_t>(data_length));
  return true;
}

std::optional<Reassembled> FragmentReassembler::add(const Fragment& fragment,
                                                    std::int64_t time_ns) {
  // Stale datagrams go first, the one this fragment may belong to included.
  while (!entries_.empty() && stale(entries_.front().first_seen_ns, time_ns)) {
    give_up(entries_.begin());
  }
  auto found = index_.find(fragment.key);
  Entries::iterator entry;
  if (found != index_.end()) {
    entry = found->second;
    // Capture times may step back, so a stale entry can stand behind a newer front. With first
    // sightings at 40 s and then 5 s, the loop above stops at once at 36 s, though the second
    // entry is 31 s old.
    if (stale(entry->first_seen_ns, time_ns)) {
      give_up(entry);
      found = index_.end();
    }
  }
  if (found == index_.end()) {
    entry = entries_.insert(entries_.end(), Entry{});
    entry->key = fragment.key;
    entry->first_seen_ns = time_ns;
    index_.emplace(fragment.key, entry);
    memory_ += entry->memory();
  } else {
    entry = found->second;
  }

  // Merging may grow or free the entry's vectors, so its old share is replaced by the new one.
  const std::size_t before = entry->memory();
  merge(*entry, fragment);
  memory_ = memory_ - before + entry->memory();

  if (entry->complete()) {
    if (!entry->fault && !rebuild(*entry)) entry->fault = LeftOut::Malformed;
    Decoded whole = LeftOut::Malformed;
    if (!entry->fault) {
      whole = decode_reassembled(entry->key.addresses, entry->next_header, completed_,
                                 entry->ip_offset, entry->prefix.size());
      if (const auto* reason = std::get_if<LeftOut>(&whole)) entry->fault = *reason;
    }
    if (entry->fault) {
      give_up(entry);
      return std::nullopt;
    }
    // Both views point into completed_ and not into the entry, which can therefore be erased
    // before returning.
    Reassembled done{entry->link, completed_, std::get<output::UdpDatagram>(whole)};
    memory_ -= entry->memory();
    index_.erase(entry->key);
    entries_.erase(entry);
    return done;
  }
  // The entry just fed is spared, so a single datagram may exceed the limit. Having more than one
  // entry ensures there is another to step to.
  while (memory_ > memory_limit_ && entries_.size() > 1) {
    auto oldest = entries_.begin();
    if (oldest == entry) ++oldest;
    give_up(oldest);
  }
  return std::nullopt;
}

}  // namespace qps::input
