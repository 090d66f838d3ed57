#pragma once

#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"

namespace qps {

// Writes every byte of `bytes` to `fd`, resuming after short writes and
// interrupted calls. Fails with the first other error.
Result<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace qps
