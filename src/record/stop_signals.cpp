#include "record/stop_signals.hpp"

#include <csignal>
#include <initializer_list>

namespace qps::record {

namespace {

volatile std::sig_atomic_t received_signal = 0;

void note_signal(int signal) { received_signal = signal; }

}  // namespace

sigset_t catch_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
    sigaddset(&stops, signal);
  }
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &stops, &waiting);
  // While waiting, everything else stays as it was.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&stops, signal) == 1) sigdelset(&waiting, signal);
  }
  return waiting;
}

int stop_signal() { return received_signal; }

}  // namespace qps::record
