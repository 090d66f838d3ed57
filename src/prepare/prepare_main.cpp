/*
 * The program's entry point, which hands the parser, the help screen and run() to the shared
 * kit::companion_main(). run() either checks a finished capture or prepares a new one, and turns
 * the result into a kit::Ending. The check's report goes to standard output, while a preparation
 * reports on standard error, because its standard output may carry the capture itself.
 */
#include <unistd.h>

#include <string>

#include "base/interruption.hpp"
#include "input/capture_source.hpp"
#include "kit/companion_main.hpp"
#include "output/replay_timing.hpp"
#include "prepare/capture_check.hpp"
#include "prepare/prepare_command_line.hpp"
#include "prepare/prepare_run.hpp"
#include "prepare/prepare_texts.hpp"

namespace qps::prepare {

namespace {

using input::CaptureSource;

// The report of --check on standard output; passed or not, the status says.
kit::Ending check(const std::string& path, const kit::Start& start) {
  // Standard input matters only for "-", so a closed one does not stop the check of a named file.
  if (path == "-" && start.input_closed) return kit::Ending::closed(CaptureSource::name_of(path));
  auto report = check_capture(path);
  if (!report) return kit::Ending::of(report.error());
  kit::print(STDOUT_FILENO,
             check_report_text(path, *report) +
                 output::timing_line(CaptureSource::name_of(path), report->recorded));
  // A capture that fails the check is still a finished check: its report is printed and only the
  // exit status differs.
  return kit::Ending(report->passed() ? SUCCESS_EXIT_STATUS : FAILURE_EXIT_STATUS);
}

kit::Ending run(PrepareCommand& command, const kit::Start& start) {
  // Comes before any work, so that a signal during it is noted for prepare_capture() to find and
  // the temporary output can be removed.
  catch_interruptions();
  if (command.check_path) return check(*command.check_path, start);
  PrepareRequest& request = command.request;
  // Both streams are tested before prepare_capture() opens anything, and only when "-" asks for
  // them.
  if (request.output == "-" && start.output_closed) return kit::Ending::closed("standard output");
  if (request.input == "-" && start.input_closed) {
    return kit::Ending::closed(CaptureSource::name_of(request.input));
  }
  request.show_progress = start.error_is_terminal;
  auto summary = prepare_capture(request);
  if (!summary) return kit::Ending::of(summary.error());
  // A cut-off input is not a failure: what was read is already in the output, so this notice comes
  // before the usual summary.
  if (summary->cut_off) {
    kit::print(STDERR_FILENO, cut_off_text(CaptureSource::name_of(request.input),
                                           summary->cut_inside, summary->zero_tail));
  }
  kit::print(STDERR_FILENO,
             summary_text(*summary) + output::timing_line(PROGRAM_NAME, summary->recorded));
  return {};
}

constexpr kit::Companion<PrepareCommand> PREPARE{PROGRAM_NAME, help_screen,
                                                 parse_prepare_command_line, run};

}  // namespace

}  // namespace qps::prepare

int main(int argc, char** argv) {
  return qps::kit::companion_main(argc, argv, qps::prepare::PREPARE);
}
