/*
 * Turns a signal number into an Interrupted error that also keeps the number.
 */
#include "kit/failure.hpp"

#include <cstring>

namespace qps::kit {

Failure Failure::interrupted(int signal) {
  // Gives "INT" for SIGINT, so the text ends in "SIGINT"; null for an unknown number makes it
  // "SIG?".
  const char* name = ::sigabbrev_np(signal);
  Failure error(Kind::Interrupted, "interrupted",
                std::string("SIG") + (name != nullptr ? name : "?"));
  error.signal_ = signal;
  return error;
}

}  // namespace qps::kit
