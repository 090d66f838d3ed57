#include "kit/companion_main.hpp"
#include "play/play_command_line.hpp"
#include "play/play_run.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

kit::Ending run(PlayCommand& command, const kit::Start& start) {
  command.request.show_progress = start.error_is_terminal;
  return kit::summed_up(play_show(command.request), summary_text);
}

constexpr kit::Companion<PlayCommand> PLAY{PROGRAM_NAME, help_screen, parse_play_command_line, run};

}  // namespace

}  // namespace qps::play

int main(int argc, char** argv) { return qps::kit::companion_main(argc, argv, qps::play::PLAY); }
