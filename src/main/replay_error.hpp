#pragma once

#include <string>
#include <variant>

#include "base/io_error.hpp"
#include "capture/capture_error.hpp"

namespace qps {

// The error that ends the program in order: exactly one IoError or
// CaptureError, wrapped unchanged. Its text is the wrapped error's text.
class ReplayError {
 public:
  explicit ReplayError(IoError error) : cause_(std::move(error)) {}
  explicit ReplayError(CaptureError error) : cause_(error) {}

  // What the exit report prints after "Error: ".
  std::string display() const;

 private:
  std::variant<IoError, CaptureError> cause_;
};

}  // namespace qps
