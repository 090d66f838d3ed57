#pragma once

// Why a reader of the input stopped, without the input's name: the readers
// say what went wrong, and the source, the one layer that knows the name,
// adds it once (see CaptureSource).

#include <string>
#include <utility>

namespace qps::input {

// The kind to branch on and the cause as the user reads it after the
// input's name ("is not a capture file: neither pcap nor pcapng").
class ReadError {
 public:
  enum class Kind {
    Input,        // the input cannot be read, is no capture or is damaged
    LinkType,     // a link layer the companions do not decode
    Interrupted,  // a signal asked the program to stop
  };

  ReadError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  // The stop asked for by `signal`; its text is the signal's, not a cause.
  static ReadError interrupted(int signal) {
    ReadError error(Kind::Interrupted, {});
    error.signal_ = signal;
    return error;
  }

  Kind kind() const { return kind_; }
  // The signal of an Interrupted error, else 0.
  int signal() const { return signal_; }
  const std::string& cause() const { return cause_; }

 private:
  Kind kind_;
  std::string cause_;
  int signal_ = 0;
};

}  // namespace qps::input
