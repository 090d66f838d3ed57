#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qps::bench {

// Busy processes, one per online processor, that keep every core loaded
// while they live. Each spins in user space, as `yes > /dev/null` does; each
// is stopped by its process id and reaped on destruction, and dies with this
// process if it ends first.
class CpuLoad {
 public:
  CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  ~CpuLoad();

  // The busy processes that started; fewer than the processors if fork failed.
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// The command prefix that starts a program under SCHED_FIFO at `priority`
// ("chrt -f PRIORITY"), or an empty one when chrt is missing or this process
// may not grant real-time scheduling.
std::vector<std::string> realtime_prefix(int priority);

}  // namespace qps::bench
