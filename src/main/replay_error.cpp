/*
 * Gives the text of whichever error the variant holds, IoError or CaptureError.
 */
#include "main/replay_error.hpp"

namespace qps {

std::string ReplayError::display() const {
  if (const auto* io = std::get_if<IoError>(&cause_)) return io->display();
  return std::string(std::get<CaptureError>(cause_).display());
}

}  // namespace qps
