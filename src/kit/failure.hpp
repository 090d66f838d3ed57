#pragma once

#include "kit/kinded_error.hpp"

namespace qps::kit {

enum class FailureKind {
  Input,        // the input cannot be opened or read, or is no capture
  Output,       // the output cannot be created, written or put in place
  SameFile,     // the output is the input
  LinkType,     // a link layer this program does not decode
  Filter,       // the filter expression does not compile
  Interrupted,  // a signal asked the program to stop
};

// Why reading, preparing or checking a capture failed, as the companion
// and the player report it: the file (or the filter expression) concerned
// and the cause, as one line for the user.
class Failure : public KindedError<FailureKind> {
 public:
  using KindedError::KindedError;
  // The stop asked for by `signal`.
  static Failure interrupted(int signal);

  // The signal of an Interrupted error, else 0.
  int signal() const { return signal_; }

 private:
  int signal_ = 0;
};

}  // namespace qps::kit
