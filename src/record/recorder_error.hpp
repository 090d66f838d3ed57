#pragma once

#include <string>

namespace qps::record {

// Why a recording could not start, or had to stop before it was asked to:
// what failed (the output, or the address listened on or forwarded to) and
// the cause, as one line for the user.
class RecorderError {
 public:
  enum class Kind {
    Listen,   // the listening address cannot be resolved, bound or read from
    Forward,  // the forwarding address cannot be resolved or connected to
    Output,   // OUT exists, or cannot be created, written or synced
    Signals,  // the stop signals cannot be caught
  };

  RecorderError(Kind kind, std::string subject, std::string cause)
      : kind_(kind), subject_(std::move(subject)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // "show.pcap: No space left on device (os error 28)".
  std::string display() const { return subject_ + ": " + cause_; }

 private:
  Kind kind_;
  std::string subject_;
  std::string cause_;
};

}  // namespace qps::record
