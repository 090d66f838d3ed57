#pragma once

#include <string_view>

#include "base/result.hpp"
#include "format/capture_format.hpp"
#include "format/replay_pace.hpp"
#include "main/replay_error.hpp"
#include "net/datagram_endpoint.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// One pass over the capture at `capture_path`: every record's bytes after
// the first HEADER_STRIP_LEN go out through `endpoint` as one datagram, in
// file order, PACKET_INTERVAL apart; at the end "num_blocks: " and the count
// of blocks met is printed. Fails with the open's, the reader's or the
// send's error, or with a record that cannot be sent. A failed refill or
// print of the count is fatal. Both references are only borrowed.
Result<void, ReplayError> play_legacy_pcap_file_format(EventLoop& loop,
                                                       std::string_view capture_path,
                                                       DatagramEndpoint& endpoint);

}  // namespace qps
