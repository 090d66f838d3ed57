#pragma once

#include "kit/kinded_error.hpp"

namespace qps::record {

enum class RecorderErrorKind {
  Listen,   // the listening address cannot be resolved, bound or read from
  Forward,  // the forwarding address cannot be resolved or connected to
  Output,   // OUT exists, or cannot be created, written or synced
  Signals,  // the stop signals cannot be caught
};

// Why a recording could not start, or had to stop before it was asked to:
// what failed (the output, or the address listened on or forwarded to) and
// the cause, as one line for the user.
using RecorderError = kit::KindedError<RecorderErrorKind>;

}  // namespace qps::record
