#pragma once

#include <string>

namespace qps::play {

// Why a show could not be played to its end: what failed (the capture, the
// destination, the source address, the interface) and the cause, as one
// line for the user.
class PlayError {
 public:
  enum class Kind {
    Input,        // the capture cannot be read, holds nothing to play, or the filter is bad
    Destination,  // the destination cannot be resolved, is refused or needs --broadcast
    Source,       // the source address cannot be resolved or bound
    Interface,    // the interface named by --interface does not exist
  };

  PlayError(Kind kind, std::string subject, std::string cause)
      : kind_(kind), text_(std::move(subject) + ": " + std::move(cause)) {}
  // An error whose text was put together elsewhere (the companion's).
  PlayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "show.pcapng: No such file or directory (os error 2)".
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace qps::play
