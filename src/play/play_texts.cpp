#include "play/play_texts.hpp"

#include "kit/companion_texts.hpp"

namespace qps::play {

using kit::count_of;

namespace {

// "0.41 MiB": two decimals, rounded down.
std::string mebibytes(std::uint64_t bytes) {
  const std::uint64_t hundredths = bytes / 1024 * 100 / 1024;
  const std::uint64_t part = hundredths % 100;
  return std::to_string(hundredths / 100) + (part < 10 ? ".0" : ".") + std::to_string(part) +
         " MiB";
}

std::string microseconds(std::uint64_t us) { return std::to_string(us) + " µs"; }

}  // namespace

std::string help_screen() {
  return "quarlo-capture-play: plays the UDP datagrams of a capture at the times they\n"
         "were captured\n"
         "\n"
         "Usage:\n"
         "  quarlo-capture-play -r FILE [-d HOST:PORT] [-s [ADDR:]PORT]\n"
         "                      [--speed X | --top-speed] [--loop N] [--pass-gap MS]\n"
         "                      [--ttl N] [--interface IF] [--broadcast] [EXPRESSION...]\n"
         "  quarlo-capture-play --help | --version\n"
         "\n"
         "Reads FILE (pcap or pcapng, any capture quarlo-capture-prepare reads) and sends\n"
         "every UDP datagram that EXPRESSION, a capture filter in libpcap syntax, selects:\n"
         "whole, in capture order, each at its captured time after the first, never\n"
         "early. Fragments are reassembled. No root needed. Ctrl-C or SIGTERM ends it;\n"
         "a summary follows on standard error.\n"
         "\n"
         "Options:\n"
         "  -r, --read FILE        the capture to play\n"
         "  -d, --destination HOST:PORT\n"
         "                         where to send; default 127.0.0.1:9763\n"
         "  -s, --source [ADDR:]PORT\n"
         "                         where to send from; default any free port\n"
         "  --speed X              plays X times as fast as captured (default 1)\n"
         "  --top-speed            sends as fast as the socket takes the datagrams\n"
         "  --loop N               plays N passes, 0 for ever (default 1)\n"
         "  --pass-gap MS          pauses MS milliseconds between passes (default 500)\n"
         "  --ttl N                hops the datagrams may take (multicast: default 1)\n"
         "  --interface IF         the interface a multicast group is sent out of\n"
         "  --broadcast            allows a broadcast destination\n"
         "  -h, --help             prints this help\n"
         "  -V, --version          prints the version\n"
         "\n"
         "Exit status: 0 when the passes were played or a signal ended them, 1 otherwise.\n";
}

std::string destination_subject(std::string_view address) {
  return "sending to " + std::string(address);
}

std::string source_subject(std::string_view address) {
  return "sending from " + std::string(address);
}

std::string interface_subject(std::string_view name) { return "interface " + std::string(name); }

std::string summary_text(const PlaySummary& summary) {
  const std::string program = std::string(PROGRAM_NAME) + ": ";
  std::string text = program + count_of(summary.datagrams, "datagram", "datagrams") + " sent (" +
                     count_of(summary.bytes, "byte", "bytes") + " of payload) in " +
                     count_of(summary.passes, "pass", "passes") +
                     "; send failures: " + std::to_string(summary.send_failures);
  if (!summary.last_failure.empty()) text += " (the last: " + summary.last_failure + ")";
  text += "; schedule shifts: " + std::to_string(summary.shifts) + "\n";
  if (summary.top_speed) {
    const auto ns = summary.elapsed.count();
    const std::uint64_t rate =
        ns <= 0 ? 0
                : static_cast<std::uint64_t>(static_cast<double>(summary.datagrams) * 1e9 /
                                             static_cast<double>(ns));
    return text + program + "at top speed: " + std::to_string(rate) + " datagrams/s\n";
  }
  const Lateness& late = summary.lateness;
  return text + program + "lateness against the schedule: median " +
         microseconds(late.quantile_us(0.5)) + ", p99 " + microseconds(late.quantile_us(0.99)) +
         ", max " + microseconds(late.max_us()) + "; sent early: " + std::to_string(late.early()) +
         "\n";
}

std::string progress_text(const Progress& progress) {
  std::string text = "\r" + std::string(PROGRAM_NAME) + ": pass " + std::to_string(progress.pass);
  if (progress.passes != 0) text += " of " + std::to_string(progress.passes);
  return text + ", " + count_of(progress.datagrams, "datagram", "datagrams") + ", " +
         mebibytes(progress.bytes) + ", " + count_of(progress.shifts, "shift", "shifts") + ", " +
         std::to_string(progress.send_failures) + " send failures";
}

}  // namespace qps::play
