#pragma once

#include "kit/kinded_error.hpp"

namespace qps::play {

enum class PlayErrorKind {
  Input,        // the capture cannot be read, holds nothing to play, or the filter is bad
  Destination,  // the destination cannot be resolved, is refused or needs --broadcast
  Source,       // the source address cannot be resolved or bound
  Interface,    // the interface named by --interface does not exist
  Cue,          // --at is past, or --wait-for cannot listen
  Interrupted,  // a signal asked to stop before the show began
};

// Why a show could not be played to its end: what failed (the capture, the
// destination, the source address, the interface) and the cause, as one
// line for the user; or a text put together elsewhere (the companion's).
using PlayError = kit::KindedError<PlayErrorKind>;

}  // namespace qps::play
