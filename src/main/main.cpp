/*
 * Runs the replay on an event loop and turns its outcome into an exit status: success, a returned
 * error that is reported here, or a fatal failure whose report was written before FatalUnwind
 * arrived.
 */
#include <optional>

#include "base/exit_status.hpp"
#include "base/process_start.hpp"
#include "main/exit_report.hpp"
#include "main/fatal_error.hpp"
#include "main/replay_error.hpp"
#include "replay/replay_driver.hpp"
#include "runtime/event_loop.hpp"

int main(int argc, char** argv) {
  qps::prepare_process();
  // Declared outside the try block so that the error outlives the loop.
  std::optional<qps::ReplayError> failure;
  try {
    auto loop = qps::EventLoop::create();
    if (!loop) QPS_FATAL("Failed building the Runtime: " + loop.error().debug());
    auto outcome = qps::run_replay_driver(*loop, argc, argv);
    if (!outcome) failure.emplace(std::move(outcome).error());
    // The loop is torn down here, before any report is written.
  } catch (const qps::FatalUnwind&) {
    return qps::FATAL_EXIT_STATUS;
  }
  if (failure) {
    qps::write_exit_report(*failure);
    return qps::FAILURE_EXIT_STATUS;
  }
  return qps::SUCCESS_EXIT_STATUS;
}
