/*
 * Builds the error for a run stopped by a signal, keeping its number and naming it: SIGINT gives
 * "SIGINT", a number without a name "SIG?".
 */
#include "prepare/prepare_error.hpp"

#include <cstring>

namespace qps::prepare {

PrepareError PrepareError::interrupted(int signal) {
  const char* name = ::sigabbrev_np(signal);
  PrepareError error(Kind::Interrupted, "interrupted",
                     std::string("SIG") + (name != nullptr ? name : "?"));
  error.signal_ = signal;
  return error;
}

}  // namespace qps::prepare
