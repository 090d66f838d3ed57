#include "record/stop_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace qps::record {

Result<StopSignals, IoError> StopSignals::catch_them() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return Unexpected{IoError::from_errno(errno)};
    // nohup's ignored SIGHUP is a wish; an ignored SIGINT is only a shell's
    // habit for background jobs, which must still stop when asked.
    if (signal == SIGHUP && current.sa_handler == SIG_IGN) continue;
    sigaddset(&stops, signal);
  }
  // Blocked first: one that comes before the descriptor exists waits for it,
  // and none comes between the two calls below to end the process.
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  // Set, not inherited: an ignored signal would never reach the descriptor.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&stops, signal) != 1) continue;
    struct sigaction taken {};
    taken.sa_handler = SIG_DFL;
    sigemptyset(&taken.sa_mask);
    if (::sigaction(signal, &taken, nullptr) != 0) return Unexpected{IoError::from_errno(errno)};
  }
  UniqueFd fd(::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd.valid()) return Unexpected{IoError::from_errno(errno)};
  return StopSignals(std::move(fd));
}

int StopSignals::take() {
  signalfd_siginfo received{};
  if (::read(fd_.get(), &received, sizeof received) != sizeof received) return 0;
  return static_cast<int>(received.ssi_signo);
}

}  // namespace qps::record
