#pragma once

#include <string>

namespace qps::kit {

// Why preparing or checking a capture failed: the file (or the filter
// expression) concerned and the cause, as one line for the user.
class Failure {
 public:
  enum class Kind {
    Input,        // the input cannot be opened or read, or is no capture
    Output,       // the output cannot be created, written or put in place
    SameFile,     // the output is the input
    LinkType,     // a link layer this program does not decode
    Filter,       // the filter expression does not compile
    Interrupted,  // a signal asked the program to stop
  };

  Failure(Kind kind, std::string subject, std::string cause)
      : kind_(kind), subject_(std::move(subject)), cause_(std::move(cause)) {}
  // The stop asked for by `signal`.
  static Failure interrupted(int signal);

  Kind kind() const { return kind_; }
  // The signal of an Interrupted error, else 0.
  int signal() const { return signal_; }
  // "show.pcap: No such file or directory (os error 2)".
  std::string display() const { return subject_ + ": " + cause_; }

 private:
  Kind kind_;
  std::string subject_;
  std::string cause_;
  int signal_ = 0;
};

}  // namespace qps::kit
