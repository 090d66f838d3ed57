#pragma once

// The recorder's sockets, opened and checked before anything is recorded:
// a listening socket for each -l, and the forwarding socket.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "record/datagram_forwarder.hpp"
#include "record/datagram_receiver.hpp"
#include "record/recorder_error.hpp"
#include "record/recording_summary.hpp"

namespace qps::record {

// One listening socket, and where it listens as the first line shows it
// ("239.255.0.1:5568", "[ff02::1:1234%eth0]:5000").
struct Listen {
  std::string shown;
  DatagramReceiver receiver;
};

// A socket for each of request.listens, in order: bound to the first
// address the text resolves to that takes it, with the receive buffer
// asked for, and joined to its group when it is one, on request.interface
// or the group's own scope. Fails with a Listen error naming the listen and
// why: no such interface, a link-local group without one, --interface
// without any group, two listens that would take the same datagrams, or
// the system's error.
Result<std::vector<Listen>, RecorderError> open_listens(const RecorderRequest& request);

// The forwarding socket for `text`: "HOST:PORT", connected, or "HOST"
// alone, sending each datagram to the port it was sent to. Fails with a
// Forward error: where any listen would get the forwards back, a broadcast
// address, an unroutable one, or the system's error.
Result<DatagramForwarder, RecorderError> open_forwarder(const std::string& text,
                                                        const std::vector<Listen>& listens);

}  // namespace qps::record
