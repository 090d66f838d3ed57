/*
 * Keeps the number of the latest stop signal in a flag, then ends the process by it: the default
 * action is restored first, or raise would only run the handler again.
 */
#include "stop_signals.hpp"

#include <initializer_list>

namespace qps::bench {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

void note_stop(int signal) { stop_signal = signal; }

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void end_by_stop_signal() {
  if (stop_signal == 0) return;
  std::signal(stop_signal, SIG_DFL);
  std::raise(stop_signal);
}

}  // namespace qps::bench
