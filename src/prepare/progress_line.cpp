#include "prepare/progress_line.hpp"

#include <unistd.h>

#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"
#include "prepare/prepare_texts.hpp"

namespace qps::prepare {

namespace {

constexpr std::chrono::milliseconds UPDATE_INTERVAL{250};

}  // namespace

ProgressLine::ProgressLine(bool enabled, std::uint64_t total)
    : enabled_(enabled), total_(total), next_(std::chrono::steady_clock::now() + UPDATE_INTERVAL) {}

ProgressLine::~ProgressLine() {
  // The summary follows on a clean line; a lost progress line is no failure.
  if (shown_) (void)write_all(STDERR_FILENO, kit::PROGRESS_CLEAR);
}

void ProgressLine::show(std::uint64_t bytes_read) {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + UPDATE_INTERVAL;
  shown_ = true;
  (void)write_all(STDERR_FILENO, progress_text(bytes_read, total_));
}

}  // namespace qps::prepare
