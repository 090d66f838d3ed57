/*
 * Hands the companion framework the recorder's name, help, parser and work, and lets it drive them
 * from main. The work announces the listens on standard error, records, and turns the result into
 * a summary and an ending.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/companion_main.hpp"
#include "record/record_command_line.hpp"
#include "record/record_run.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

namespace {

kit::Ending run(RecorderCommand& command, const kit::Start& start) {
  RecorderRequest& request = command.request;
  if (request.output == "-" && start.output_closed) {
    return kit::Ending::closed(STANDARD_OUTPUT_SUBJECT);
  }
  request.show_progress = start.error_is_terminal;
  // Holding the request by reference is enough: it belongs to the caller's command, which outlives
  // run_recorder.
  request.started = [&request](const std::vector<std::string>& listening) {
    kit::print(STDERR_FILENO, started_text(listening, request.forward, request.output));
  };
  return kit::summed_up(run_recorder(request), summary_text);
}

constexpr kit::Companion<RecorderCommand> RECORD{PROGRAM_NAME, help_screen,
                                                 parse_record_command_line, run};

}  // namespace

}  // namespace qps::record

int main(int argc, char** argv) {
  return qps::kit::companion_main(argc, argv, qps::record::RECORD);
}
