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
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&stops, signal);
  }
  // Blocked first: one that comes before the descriptor exists waits for it.
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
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
