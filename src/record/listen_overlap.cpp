#include "record/listen_overlap.hpp"

#include "net/address_text.hpp"

namespace qps::record {

namespace {

// Whether a socket bound to `bound` takes what is sent to `other` as well.
bool takes(const HostAddress& bound, const HostAddress& other) {
  return bound.unspecified() && (bound.ipv6 || !other.ipv6);
}

}  // namespace

Overlap listen_overlap(const SocketAddress& earlier, const SocketAddress& later) {
  if (earlier.port() != later.port()) return Overlap::None;
  const HostAddress before(earlier);
  const HostAddress after(later);
  if (before == after) return Overlap::Same;
  if (takes(before, after)) return Overlap::EarlierTakesAll;
  if (takes(after, before)) return Overlap::LaterTakesAll;
  return Overlap::None;
}

}  // namespace qps::record
