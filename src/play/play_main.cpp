#include <unistd.h>

#include "kit/companion_main.hpp"
#include "play/play_command_line.hpp"
#include "play/play_run.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

kit::Ending run(PlayCommand& command, const kit::Start& start) {
  PlayRequest& request = command.request;
  // A standard input closed at the start is no empty capture.
  if (request.input == "-" && start.input_closed) return kit::Ending::closed("standard input");
  request.show_progress = start.error_is_terminal;
  const PlayOutcome outcome = play_show(request);
  if (outcome.summary) kit::print(STDERR_FILENO, summary_text(*outcome.summary));
  if (!outcome.error) return {};
  // After a summary, the error says in which pass it came.
  return kit::Ending::failed(outcome.summary
                                 ? pass_error_text(outcome.failed_pass, outcome.error->display())
                                 : outcome.error->display());
}

constexpr kit::Companion<PlayCommand> PLAY{PROGRAM_NAME, help_screen, parse_play_command_line, run};

}  // namespace

}  // namespace qps::play

int main(int argc, char** argv) { return qps::kit::companion_main(argc, argv, qps::play::PLAY); }
