#include "main/replay_error.hpp"

namespace qps {

std::string ReplayError::display() const {
  if (const IoError* io = io_error()) return io->display();
  return std::string(std::get<CaptureError>(cause_).display());
}

}  // namespace qps
