#pragma once

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/io_error.hpp"
#include "main/fatal_error.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// Runs `job` on a thread of its own while the loop keeps turning on the
// calling thread, and returns what the job returned. When no thread can be
// created the failure is fatal.
template <typename Job>
auto run_blocking(EventLoop& loop, Job job) -> decltype(job()) {
  using Value = decltype(job());
  std::optional<Value> value;
  const std::uint64_t wakes_before = loop.wakes();
  {
    // Declared after `value`, so joined on every way out, unwinding
    // included, before `value` goes.
    std::jthread worker;
    try {
      worker = std::jthread([&value, &loop, job = std::move(job)]() mutable {
        value.emplace(job());
        loop.wake();
      });
    } catch (const std::system_error& error) {
      QPS_FATAL("OS can't spawn worker thread: " +
                IoError::from_errno(error.code().value()).display());
    }
    loop.wait_wakes(wakes_before + 1);
  }
  return std::move(*value);
}

}  // namespace qps
