/*
 * Turns names, counts and settings into the exact wording shown to the user, with no state kept
 * between calls. The subjects and causes are fragments: record_sockets.cpp pairs one of each in a
 * RecorderError, so a cause is worded to read on after its subject. started_text(), summary_text()
 * and progress_text() put whole messages together from counts that are already final, taking
 * singular and plural from count_of() and passing names through shown_name(), so that a control
 * character cannot break a line. The tests compare this wording letter by letter, so both change
 * together.
 */
#include "record/record_texts.hpp"

#include <algorithm>

#include "base/usage_error.hpp"
#include "format/capture_format.hpp"
#include "kit/companion_texts.hpp"
#include "output/replay_timing.hpp"

namespace qps::record {

using kit::count_of;

namespace {

// "0.41 MiB": two decimals, rounded down.
std::string mebibytes(std::uint64_t bytes) {
  // Multiplying before the shift keeps the hundredths that whole mebibytes would lose: 1572865
  // bytes give 157286500 >> 20 = 150, shown as 1.50 MiB. The product fits 64 bits up to about
  // 1.8e17 bytes.
  const std::uint64_t hundredths = bytes * 100 >> 20;
  const std::uint64_t part = hundredths % 100;
  // The padding zero keeps 105 hundredths at 1.05; without it they would read 1.5.
  return std::to_string(hundredths / 100) + (part < 10 ? ".0" : ".") + std::to_string(part) +
         " MiB";
}

// "1:02:03".
std::string clock_text(std::chrono::seconds elapsed) {
  // A negative time counts as 0, because the cast to unsigned would make it enormous. Hours are
  // not carried into days: 90000 seconds read 25:00:00.
  const auto total = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  const std::uint64_t minutes = total / 60 % 60;
  const std::uint64_t seconds = total % 60;
  return std::to_string(total / 3600) + (minutes < 10 ? ":0" : ":") + std::to_string(minutes) +
         (seconds < 10 ? ":0" : ":") + std::to_string(seconds);
}

}  // namespace

// The defaults are typed out here: 8M repeats DEFAULT_RECEIVE_BUFFER in record_sockets.cpp (8 <<
// 20), so a change to one needs the other.
std::string help_screen() {
  return "quarlo-capture-record: records the UDP datagrams sent to it as a capture that\n"
         "quarlo-packet-send replays exactly\n"
         "\n"
         "Usage:\n"
         "  quarlo-capture-record -w OUT [-l [ADDR:]PORT]... [--forward HOST[:PORT]]\n"
         "                        [--count N] [--duration SECONDS]\n"
         "                        [--receive-buffer BYTES] [--interface IF]\n"
         "  quarlo-capture-record --help | --version\n"
         "\n"
         "Listens on a UDP port as an animation host does, no root needed, and writes\n"
         "every datagram it receives to OUT as a record that quarlo-packet-send sends as\n"
         "exactly that datagram. Ctrl-C or SIGTERM ends it; everything received is then\n"
         "in OUT. OUT is a new file, never an existing one (\"-\": standard output).\n"
         "\n"
         "Options:\n"
         "  -w, --write OUT            the capture to write\n"
         "  -l, --listen [ADDR:]PORT   where to listen; default 9763 on every IPv4\n"
         "                             address, [::]:PORT for IPv6 too; a multicast\n"
         "                             GROUP:PORT joins the group; given again, one\n"
         "                             recording of all, in time order\n"
         "  --forward HOST[:PORT]      also sends every datagram on to HOST:PORT, or\n"
         "                             to HOST at the port it was sent to\n"
         "  --count N                  stops after N datagrams\n"
         "  --duration SECONDS         stops after SECONDS (90, 0.5), or a time with\n"
         "                             s, m or h (90s, 1.5m, 2h)\n"
         "  --receive-buffer BYTES     each socket's receive buffer (default 8M)\n"
         "  --interface IF             the interface on which to join the groups\n"
         "  -h, --help                 prints this help\n"
         "  -V, --version              prints the version\n"
         "\n"
         "Exit status: 0 when the recording ended as asked, 1 otherwise.\n";
}

std::string unroutable_cause(std::string_view os_text) {
  return "unreachable: the routing table refuses to send there (" + std::string(os_text) + ")";
}

std::string self_forward_cause(std::string_view listening) {
  return "that is where it listens (" + shown_name(listening) +
         "), so every datagram would come back to it and go round for ever";
}

// Writing past the end of an empty file leaves a gap that reads as zeros, so a capture started at
// byte 24 would have 24 zero bytes where its header belongs.
std::string standard_output_offset_cause(std::uint64_t offset) {
  const std::string bytes = std::to_string(offset);
  return "is an empty file open at byte " + bytes + ", so the capture would begin with " + bytes +
         " zero bytes; redirect it to a new file with >";
}

// The sentence is about `given`, which the error's subject names, so only `earlier` is spelled out
// with its -l. `same` is tested first; `wildcard_earlier` and `port` count only when it is false.
std::string listen_overlap_cause(std::string_view earlier, std::string_view given, bool same,
                                 bool wildcard_earlier, std::uint16_t port) {
  const std::string before = "-l " + shown_name(earlier);
  if (same) {
    if (earlier == given) return "given twice, so its datagrams would be recorded twice";
    return "the same address as " + before + ", so its datagrams would be recorded twice";
  }
  const std::string every = "every address at port " + std::to_string(port);
  if (wildcard_earlier) {
    return before + " takes " + every + ", so this one's datagrams would be recorded twice";
  }
  return "takes " + every + ", so the datagrams of " + before + " would be recorded twice";
}

// quoted_value() puts quotes around a plain name too, which sets it apart from the sentence;
// shown_name() leaves such a name bare.
std::string no_such_interface_cause(std::string_view name) {
  return quoted_value(name) + " names no interface of this machine";
}

std::string other_interface_cause(std::string_view scope, std::string_view interface) {
  return "its scope names the interface " + quoted_value(scope) + ", --interface another, " +
         quoted_value(interface);
}

std::string listen_subject(std::string_view address) {
  return "listening on " + shown_name(address);
}

std::string forward_subject(std::string_view address) {
  return "forwarding to " + shown_name(address);
}

std::string started_text(const std::vector<std::string>& listening,
                         const std::optional<std::string>& forward, std::string_view output) {
  std::string listens;
  for (std::size_t i = 0; i < listening.size(); ++i) {
    // The last name gets " and ", the ones between a comma: three listens read "a, b and c", two
    // read "a and b", and one has no separator.
    if (i > 0) listens += i + 1 == listening.size() ? " and " : ", ";
    listens += listening[i];
  }
  // The joined list goes through listen_subject() as one name, so a control character in one
  // address would put quotes around the whole list. PROGRAM_NAME is a string_view, which has to
  // become a string before + can append to it.
  std::string text = std::string(PROGRAM_NAME) + ": " + listen_subject(listens);
  if (forward) text += ", " + forward_subject(*forward);
  text += ", writing ";
  text += output == "-" ? std::string(STANDARD_OUTPUT_SUBJECT) : shown_name(output);
  return text + "\n";
}

// The totals are printed as they stand in `summary`, not added up from summary.listens, so the
// caller has to keep the two in step. An empty summary.listens leaves out the lines for each
// listen.
std::string summary_text(const RecordingSummary& summary) {
  std::string text;
  for (const ListenCount& listen : summary.listens) {
    text += std::string(PROGRAM_NAME) + ": " + shown_name(listen.address) + ": " +
            count_of(listen.recorded, "datagram", "datagrams") + " recorded (" +
            count_of(listen.bytes, "byte", "bytes") +
            " of payload); dropped by the kernel: " + std::to_string(listen.kernel_drops) + "\n";
  }
  text += std::string(PROGRAM_NAME) + ": " + count_of(summary.recorded, "datagram", "datagrams") +
          " recorded (" + count_of(summary.bytes, "byte", "bytes") + " of payload); left out: ";
  // "nothing" stands only when both reasons are zero; otherwise each reason that is not zero is
  // listed, with a comma only between the two.
  if (summary.too_large == 0 && summary.own_forwards == 0) text += "nothing";
  if (summary.too_large != 0) {
    text += std::to_string(summary.too_large) + " over " + std::to_string(MAX_REPLAY_PAYLOAD) +
            " bytes";
  }
  if (summary.own_forwards != 0) {
    if (summary.too_large != 0) text += ", ";
    text += count_of(summary.own_forwards, "forward", "forwards") + " of its own that came back";
  }
  text += "; dropped by the kernel: " + std::to_string(summary.kernel_drops);
  if (summary.forwarding) {
    // A zero is printed as well, so a run that forwarded without failures says so, while a run
    // without forwarding does not mention it.
    text += "; forwards failed: " + std::to_string(summary.forwards_failed);
    if (!summary.last_forward_failure.empty()) {
      text += " (the last: " + summary.last_forward_failure + ")";
    }
  }
  text += "\n";
  // The timing line brings its own line end and is empty for fewer than two recorded times, so the
  // text ends cleanly either way.
  return text + output::timing_line(PROGRAM_NAME, summary.recorded_at);
}

// The leading "\r" goes back to the start of the line, so the next text overwrites this one. The
// text is not padded: a shorter one leaves the tail of a longer one standing unless the line is
// cleared first.
std::string progress_text(const Progress& progress) {
  std::string text = "\r" + std::string(PROGRAM_NAME) + ": " +
                     count_of(progress.datagrams, "datagram", "datagrams") + ", " +
                     mebibytes(progress.bytes) + ", " + std::to_string(progress.per_second) +
                     "/s, " + clock_text(progress.elapsed) + ", " +
                     std::to_string(progress.kernel_drops) + " dropped";
  if (progress.forwarding) {
    text += ", " + std::to_string(progress.forwards_failed) + " forwards failed";
  }
  return text;
}

}  // namespace qps::record
