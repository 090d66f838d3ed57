#pragma once

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace qps::record {

// SIGINT, SIGTERM and SIGHUP as a descriptor that becomes readable when one
// comes, so that they end the recording in order instead of the process,
// and are seen between two batches even while datagrams keep coming.
// SIGINT and SIGTERM are taken whatever was inherited (a shell ignores
// SIGINT in its background jobs); SIGHUP ignored at start (under nohup)
// stays ignored.
class StopSignals {
 public:
  // Blocks the signals and opens the descriptor. Fails with its error.
  static Result<StopSignals, IoError> catch_them();

  int fd() const { return fd_.get(); }
  // The signal that came, or 0; never waits.
  int take();

 private:
  explicit StopSignals(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace qps::record
