/*
 * Builds the player's wording: the help screen, phrases for error messages, the first line, the
 * progress and status lines and the closing summary. The functions only format what they are given
 * and return strings; none prints or keeps state. The subject and cause functions return fragments
 * without program name or newline, while the first line and the summary are whole lines that start
 * with the program name and end in a newline. Long lists of destinations are cut at the same limit
 * in both, with the remainder counted or added up.
 */
#include "play/play_texts.hpp"

#include "format/network_constants.hpp"
#include "kit/companion_texts.hpp"
#include "play/play_time.hpp"

namespace qps::play {

using kit::count_of;

namespace {

// The destinations a first line names; the rest are counted.
constexpr std::size_t NAMED_DESTINATIONS = 5;

// "0.41 MiB": two decimals, rounded down.
std::string mebibytes(std::uint64_t bytes) {
  // Dividing by 1024 before multiplying by 100 keeps the product within 64 bits for any byte
  // count. For 1,100,000 bytes: 1074 KiB, then 107400 / 1024 = 104 hundredths, shown as 1.04 MiB;
  // the extra ".0" pads a part below 10.
  const std::uint64_t hundredths = bytes / 1024 * 100 / 1024;
  const std::uint64_t part = hundredths % 100;
  return std::to_string(hundredths / 100) + (part < 10 ? ".0" : ".") + std::to_string(part) +
         " MiB";
}

std::string microseconds(std::uint64_t us) { return std::to_string(us) + " µs"; }

std::string too_large_text() {
  return "too large to send (over " + std::to_string(MAX_UDP_PAYLOAD_IPV4) + " bytes to IPv4, " +
         std::to_string(MAX_UDP_PAYLOAD_IPV6) + " to IPv6)";
}

// The reasons a player's summary names: what kept a datagram of the
// capture from being played, not what was never a datagram to play.
constexpr input::LeftOut PLAYER_REASONS[] = {input::LeftOut::Malformed, input::LeftOut::SnapCut,
                                             input::LeftOut::Incomplete, input::LeftOut::TooLarge};

// The name is passed apart from the counts so that the line adding up the remaining destinations
// can show a phrase where the others show an address.
std::string destination_line(const std::string& to, const DestinationSummary& got) {
  return std::string(PROGRAM_NAME) + ": to " + to + ": " +
         count_of(got.datagrams, "datagram", "datagrams") + " (" +
         count_of(got.bytes, "byte", "bytes") + "); failures: " + std::to_string(got.failed) + "\n";
}

}  // namespace

// The defaults are written out in the text, not taken from the constants: a change to
// DEFAULT_DESTINATION, DEFAULT_PASS_GAP or the defaults in PlayRequest has to be made here too.
std::string help_screen() {
  return "quarlo-capture-play: plays the UDP datagrams of a capture at the times they\n"
         "were captured\n"
         "\n"
         "Usage:\n"
         "  quarlo-capture-play -r FILE [-d HOST[:PORT] | --keep-destinations]\n"
         "                      [--map FROM=TO]... [-s [ADDR:]PORT | --keep-source-ports]\n"
         "                      [--speed X | --top-speed] [--loop N] [--pass-gap MS]\n"
         "                      [--from T] [--to T] [--at TIME | --wait-for [ADDR:]PORT]\n"
         "                      [--ttl N] [--interface IF] [--broadcast] [EXPRESSION...]\n"
         "  quarlo-capture-play --help | --version\n"
         "\n"
         "Reads FILE (pcap or pcapng, any capture quarlo-capture-prepare reads; - for\n"
         "standard input, played once) and sends every UDP datagram that EXPRESSION, a\n"
         "capture filter in libpcap syntax, selects: whole, in capture order, each at\n"
         "its captured time after the first, never early. Fragments are reassembled.\n"
         "No root needed. Ctrl-C or SIGTERM ends it; a summary follows on standard\n"
         "error.\n"
         "\n"
         "Options:\n"
         "  -r, --read FILE        the capture to play\n"
         "  -d, --destination HOST:PORT\n"
         "                         where to send every datagram; default 127.0.0.1:9763\n"
         "  -d, --destination HOST\n"
         "                         sends each datagram to its captured port on HOST\n"
         "  --keep-destinations    sends each datagram to its captured address and port\n"
         "                         (-d '*' says the same)\n"
         "  --map FROM=TO          rewrites captured destinations, the first match wins:\n"
         "                         FROM is ADDR, ADDR/LEN, :PORT or ADDR:PORT; TO is\n"
         "                         ADDR, :PORT or ADDR:PORT\n"
         "  -s, --source [ADDR:]PORT\n"
         "                         where to send from; default any free port\n"
         "  --keep-source-ports    sends each datagram from its captured source port\n"
         "  --speed X              plays X times as fast as captured (default 1)\n"
         "  --top-speed            sends as fast as the socket takes the datagrams\n"
         "  --loop N               plays N passes, 0 for ever (default 1)\n"
         "  --pass-gap MS          pauses MS milliseconds between passes (default 500)\n"
         "  --from T, --to T       plays the part from T to T into the capture: seconds,\n"
         "                         or [[H:]M:]S[.frac]\n"
         "  --at TIME              starts at TIME: HH:MM:SS[.frac] (local time), an RFC\n"
         "                         3339 time, or @SECONDS since the epoch\n"
         "  --wait-for [ADDR:]PORT starts when a datagram comes to [ADDR:]PORT\n"
         "  --ttl N                hops the datagrams may take (multicast: default 1)\n"
         "  --interface IF         the interface multicast groups are sent out of\n"
         "  --broadcast            allows broadcast destinations\n"
         "  -h, --help             prints this help\n"
         "  -V, --version          prints the version\n"
         "\n"
         "Exit status: 0 when the passes were played or a signal ended them, 1 otherwise.\n";
}

std::string destination_subject(std::string_view address) {
  // The view is copied into a string first because a string literal and a string_view cannot be
  // joined with +.
  return "sending to " + std::string(address);
}

std::string source_subject(std::string_view address) {
  return "sending from " + std::string(address);
}

std::string interface_subject(std::string_view name) { return "interface " + std::string(name); }

std::string wait_subject(std::string_view address) {
  return "waiting for a datagram to " + std::string(address);
}

std::string source_family_cause(std::string_view destination) {
  return "no address of the family of " + std::string(destination) + " (IPv4 or IPv6) to send from";
}

// The system's own error text comes first and the hint follows, so the original reason stays
// readable.
std::string privileged_port_cause(std::string_view os_text) {
  return std::string(os_text) +
         "; a port below 1024 takes root or the CAP_NET_BIND_SERVICE capability";
}

// Tells two cases apart. With the last datagram at 10 s, a --from of 12 s is reported as past it,
// along with where the capture ends. A range such as 3 s to 4 s that falls into a gap is reported
// by its bounds, naming only those that were given. A --from equal to `last` is not past it.
std::string part_empty_cause(const CapturePart& part, Nanoseconds last) {
  if (part.from && *part.from > last) {
    return "--from " + offset_text(*part.from) + " is past its last UDP datagram, at " +
           offset_text(last);
  }
  std::string text = "holds no UDP datagram";
  if (part.from) text += " from " + offset_text(*part.from);
  if (part.to) text += " before " + offset_text(*part.to);
  return text;
}

// At least one count must be nonzero, or the sentence would start at " captured" with no subject.
// With both, the two parts are joined by "and"; a zero count is not mentioned.
std::string unsendable_cause(std::uint64_t port_zero, std::uint64_t unspecified) {
  std::string text;
  if (port_zero != 0) text += count_of(port_zero, "datagram", "datagrams") + " to port 0";
  if (unspecified != 0) {
    if (!text.empty()) text += " and ";
    text += count_of(unspecified, "datagram", "datagrams") + " to 0.0.0.0 or ::";
  }
  return text +
         " captured, where nothing can be sent; give them a destination with --map, as --map "
         ":0=:9763 or --map 0.0.0.0=127.0.0.1";
}

std::string too_many_cause(std::string_view what, std::size_t most) {
  return "sends to more than " + std::to_string(most) + " " + std::string(what) +
         "; --map them together, or give -d HOST:PORT";
}

// `ago` is the distance back from now to the time asked, so it is expected to be positive.
std::string past_cause(std::string_view at_text, Nanoseconds ago) {
  return "--at " + std::string(at_text) + " was " + span_text(ago) + " ago";
}

std::string pass_error_text(std::uint64_t pass, std::string_view error) {
  return "pass " + std::to_string(pass) + ": " + std::string(error);
}

std::string started_text(const Start& start) {
  std::string text = std::string(PROGRAM_NAME) + ": playing " + start.input_name + " to ";
  const std::size_t named = std::min(start.destinations.size(), NAMED_DESTINATIONS);
  for (std::size_t i = 0; i < named; ++i) {
    // "and" goes before the last name only when every destination is named; otherwise commas are
    // used throughout and the count below supplies the "and". Three give "A, B and C"; seven give
    // "A, B, C, D, E and 2 more".
    if (i != 0) text += i + 1 == named && named == start.destinations.size() ? " and " : ", ";
    text += start.destinations[i];
  }
  if (named < start.destinations.size()) {
    text += " and " + std::to_string(start.destinations.size() - named) + " more";
  }
  // The clauses below are independent: each is added only if its option was set, in this fixed
  // order.
  if (start.keep_source_ports) text += ", each from its captured source port";
  if (start.source) text += ", from " + *start.source;
  if (start.at_ns) text += ", at " + utc_text(*start.at_ns);
  if (start.wait_for) text += ", when a datagram comes to " + *start.wait_for;
  return text + "\n";
}

// Puts the summary together line by line: the totals always, then destinations, left-out
// datagrams, a cut-off capture and the start time where there is something to tell. The last line
// is either the rate at top speed or the lateness, never both.
std::string summary_text(const PlaySummary& summary) {
  const std::string program = std::string(PROGRAM_NAME) + ": ";
  std::string text = program + count_of(summary.datagrams, "datagram", "datagrams") + " sent (" +
                     count_of(summary.bytes, "byte", "bytes") + " of payload) in " +
                     count_of(summary.passes, "pass", "passes");
  // `passes` counts only those played to their end, so a pass that a signal ended is told
  // separately.
  if (summary.cut_short) text += " and 1 cut short";
  text += "; send failures: " + std::to_string(summary.send_failures);
  if (!summary.last_failure.empty()) text += " (the last: " + summary.last_failure + ")";
  text += "; schedule shifts: " + std::to_string(summary.shifts) + "\n";

  // The list comes sorted with the most datagrams first, so the ones named are the largest. It is
  // empty unless there were several destinations, and then no line is added.
  const std::size_t named = std::min(summary.destinations.size(), NAMED_DESTINATIONS);
  for (std::size_t i = 0; i < named; ++i) {
    text += destination_line(summary.destinations[i].address, summary.destinations[i]);
  }
  if (named < summary.destinations.size()) {
    // The destinations past the limit are added up in one entry, so the lines together still cover
    // everything sent. With seven, five get their own line and the last two share one; the entry's
    // address stays empty because the line is given a phrase instead.
    DestinationSummary rest;
    for (std::size_t i = named; i < summary.destinations.size(); ++i) {
      rest.datagrams += summary.destinations[i].datagrams;
      rest.bytes += summary.destinations[i].bytes;
      rest.failed += summary.destinations[i].failed;
    }
    text += destination_line(
        std::to_string(summary.destinations.size() - named) + " more destinations", rest);
  }

  std::string left_out;
  // The table fixes the order of the reasons and leaves out the ones that do not concern a player.
  // Reasons with a zero count are skipped, and if none remains the whole line is dropped.
  for (const input::LeftOut reason : PLAYER_REASONS) {
    const std::uint64_t count = summary.left_out[reason];
    if (count == 0) continue;
    if (!left_out.empty()) left_out += ", ";
    left_out +=
        std::to_string(count) + " " +
        (reason == input::LeftOut::TooLarge ? too_large_text() : input::left_out_text(reason));
  }
  if (!left_out.empty()) text += program + "datagrams left out: " + left_out + "\n";
  if (summary.cut_off) {
    text += program + summary.input_name +
            " ends inside its last record (cut off while it was written); everything before "
            "it was played\n";
  }
  // Both times are needed: without --at, or when no start was recorded, there is nothing to
  // compare.
  if (summary.at_ns && summary.started_ns) {
    // Division truncates towards zero, so 1500 ns early gives -1, told as 1 µs before. A
    // difference under 1 µs either way becomes 0 and reads as "after". The sign goes into the word
    // because microseconds() takes an unsigned number.
    const std::int64_t off_us = (*summary.started_ns - *summary.at_ns) / 1000;
    text += program + "started at " + utc_text(*summary.started_ns) + ", " +
            microseconds(static_cast<std::uint64_t>(off_us < 0 ? -off_us : off_us)) +
            (off_us < 0 ? " before" : " after") + " the time --at gave\n";
  }

  // At top speed there is no schedule to be late against, so the rate replaces the lateness line
  // and the function returns here.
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

// Starts with a carriage return and has no newline, so on a terminal each new text is written over
// the one before. A pass total of 0 means playing for ever, so " of N" is then left out.
std::string progress_text(const Progress& progress) {
  std::string text = "\r" + std::string(PROGRAM_NAME) + ": pass " + std::to_string(progress.pass);
  if (progress.passes != 0) text += " of " + std::to_string(progress.passes);
  return text + ", " + count_of(progress.datagrams, "datagram", "datagrams") + ", " +
         mebibytes(progress.bytes) + ", " + count_of(progress.shifts, "shift", "shifts") + ", " +
         std::to_string(progress.send_failures) + " send failures";
}

// Uses the same carriage return as the progress line, so the countdown rewrites itself in place.
std::string countdown_text(Nanoseconds left) {
  return "\r" + std::string(PROGRAM_NAME) + ": starts in " + span_text(left);
}

// Unlike the progress line this has neither carriage return nor program name, so it can be
// embedded in other output. The lateness comes as a separate argument, already in microseconds.
std::string status_text(const Progress& progress, std::uint64_t p99_us) {
  std::string text = "pass " + std::to_string(progress.pass);
  if (progress.passes != 0) text += " of " + std::to_string(progress.passes);
  return text + ": " + count_of(progress.datagrams, "datagram", "datagrams") + " sent, " +
         std::to_string(progress.send_failures) + " failed, lateness p99 " + microseconds(p99_us);
}

// If both were set, the awaited datagram would take precedence over the start time; with neither,
// the text is simply "starting".
std::string waiting_status_text(const Start& start) {
  if (start.wait_for) return "waiting for a datagram to " + *start.wait_for;
  if (start.at_ns) return "starting at " + utc_text(*start.at_ns);
  return "starting";
}

}  // namespace qps::play
