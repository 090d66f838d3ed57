/*
 * Loads the processors with forked children that spin, and builds the command prefix for starting
 * a program in real time. The CpuLoad constructor keeps the pid of each child it forks and the
 * destructor kills and reaps them, so the load lasts exactly as long as the object. The prefix is
 * given only after a throwaway child has managed to switch itself to SCHED_FIFO at the wanted
 * priority.
 */
#include "cpu_load.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "programs.hpp"

namespace qps::bench {

namespace {

// Whether a child of this process may switch itself to SCHED_FIFO.
bool realtime_permitted(int priority) {
  const pid_t child = ::fork();
  if (child == 0) {
    const sched_param param{priority};
    ::_exit(::sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 0 : 1);
  }
  if (child < 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

CpuLoad::CpuLoad() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  for (long started = 0; started < processors; ++started) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Never outlive the bench, even if it is killed before it stops us.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come; a changed parent
      // pid shows that case.
      if (::getppid() != parent) ::_exit(0);
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    if (child < 0) break;
    pids_.push_back(child);
  }
}

CpuLoad::~CpuLoad() {
  for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids_) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

std::vector<std::string> realtime_prefix(int priority) {
  const std::string chrt = on_path("chrt").value_or("");
  if (chrt.empty() || !realtime_permitted(priority)) return {};
  return {chrt, "-f", std::to_string(priority)};
}

}  // namespace qps::bench
