#include <unistd.h>

#include "kit/companion_main.hpp"
#include "play/play_command_line.hpp"
#include "play/play_run.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

kit::Ending run(PlayCommand& command, const kit::Start& start) {
  command.request.show_progress = start.error_is_terminal;
  auto summary = play_show(command.request);
  if (!summary) return kit::Ending::failed(summary.error().display());
  kit::print(STDERR_FILENO, summary_text(*summary));
  return {};
}

}  // namespace

}  // namespace qps::play

int main(int argc, char** argv) {
  using namespace qps::play;
  return qps::kit::companion_main<PlayCommand>(
      argc, argv, {PROGRAM_NAME, help_screen, parse_play_command_line, run});
}
