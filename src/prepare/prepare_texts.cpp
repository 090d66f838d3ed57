/*
 * Turns the results of a preparation or a check into the English texts shown to the user; it
 * prints nothing itself and keeps no state. summary_text and cut_off_text word what a run did,
 * progress_text how far it is, and check_report_text why the replay would not send a file exactly.
 * A line of the check's report is made of two halves, problem_count before the colon and
 * problem_text after it, so a new kind of problem needs a look at both. Small helpers hold the
 * phrases that several texts share.
 */
#include "prepare/prepare_texts.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <limits>

#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "input/capture_source.hpp"
#include "kit/companion_texts.hpp"

namespace qps::prepare {

using kit::count_of;

namespace {

// "1st", "2nd", "32nd", "11th".
std::string ordinal(std::size_t number) {
  const std::size_t last = number % 10;
  // The tens digit, taken after dropping the hundreds, so 11, 12 and 13 get "th" and so do 111 and
  // 112. 22 has a tens digit of 2 and goes on to "nd".
  const bool teen = number % 100 / 10 == 1;
  const char* suffix = teen || last == 0 || last > 3 ? "th"
                       : last == 1                   ? "st"
                       : last == 2                   ? "nd"
                                                     : "rd";
  return std::to_string(number) + suffix;
}

// What the replay sends of a record it cannot send exactly.
std::string sent_instead() {
  // A clause without a full stop, put after a semicolon by the two problems where the record holds
  // no UDP payload that could be named.
  return "each would be sent as a datagram of its bytes after the " + ordinal(HEADER_STRIP_LEN);
}

// What the replay would do to the payload of a record whose payload starts
// `shift` bytes after the ones it cuts.
std::string shift_effect(std::int64_t shift) {
  // A positive shift means the payload starts after the cut, so headers are left in front of it:
  // 12 gives "would start with 12 bytes of headers". A negative one means the cut reaches into the
  // payload: -2 gives "would lose the first 2 bytes". Zero is no problem to report and would read
  // as a loss of 0 bytes.
  if (shift > 0) {
    return "each datagram would start with " +
           count_of(static_cast<std::uint64_t>(shift), "byte", "bytes") + " of headers";
  }
  return "each datagram would lose the first " +
         count_of(static_cast<std::uint64_t>(-shift), "byte", "bytes") + " of its payload";
}

// For values from 0 to 99, the parts of a date or a clock time. It pads with one zero and cuts
// nothing off.
std::string two_digits(std::int64_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// "2106-02-07 06:28:15 UTC".  By the calendar in <chrono>, not gmtime():
// time_t is 32 bits wide on armhf and wraps after 2038.
std::string utc_text(std::int64_t seconds) {
  const std::chrono::sys_seconds time{std::chrono::seconds{seconds}};
  // floor rounds towards the past, not towards zero, so the time within the day is not negative
  // even before 1970: -1 gives 1969-12-31 23:59:59. For 4294967295 it gives day 49710 and leaves
  // 23295 seconds, which is 06:28:15.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  return std::to_string(static_cast<int>(date.year())) + "-" +
         two_digits(static_cast<unsigned>(date.month())) + "-" +
         two_digits(static_cast<unsigned>(date.day())) + " " +
         two_digits(static_cast<std::int64_t>(clock.hours().count())) + ":" +
         two_digits(static_cast<std::int64_t>(clock.minutes().count())) + ":" +
         two_digits(static_cast<std::int64_t>(clock.seconds().count())) + " UTC";
}

std::string snap_length_text(const input::OverSnapLength& over) {
  // Zero stands for no single length to name, and the text then speaks of the interface's. The
  // phrase has no verb, so callers put "record is" or "records are" before it or use it as it is.
  if (over.snap_length == 0) return "longer than their interface's snap length";
  return "longer than the file's snap length (" + count_of(over.snap_length, "byte", "bytes") + ")";
}

// "1 section in pcapng format version 2.0 was skipped with its packets".
std::string skipped_text(std::uint64_t sections, const std::string& version) {
  // Several sections may differ in version and only the first version was kept, so the plural
  // cannot name one for all of them.
  if (sections == 1) {
    return "1 section in pcapng format version " + version +
           ", which is not read, was skipped with its packets";
  }
  return std::to_string(sections) + " sections in pcapng format versions not read (the first " +
         version + ") were skipped with their packets";
}

// What a file cut off while it was written ends inside: "its last
// record", "an interface description block".
std::string cut_place(input::CutInside inside) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when one is added. Nothing shares the wording of Record, so callers must know that the file
  // was cut off before they ask.
  switch (inside) {
    case input::CutInside::Nothing:
    case input::CutInside::Record:
      break;
    case input::CutInside::SectionHeader:
      return "a section header block";
    case input::CutInside::InterfaceDescription:
      return "an interface description block";
    case input::CutInside::OtherBlock:
      return "its last block";
  }
  return "its last record";
}

// "8 bytes in which no block starts": what follows the zeros of a tail.
std::string after_zeros(std::uint64_t others) {
  return count_of(others, "byte", "bytes") + " in which no block starts";
}

std::string problem_text(const CheckFinding& finding, const CheckReport& report) {
  // The meaning of detail depends on the problem: the length of the link header, the bytes after
  // the datagram, the snap length, or the number of zero bytes at the end. Facts about the file as
  // a whole come from the report instead.
  const RecordProblem& what = finding.what;
  switch (what.problem) {
    case CheckProblem::Pcapng:
      return "pcapng, which quarlo-packet-send refuses: it reads classic pcap only";
    case CheckProblem::ModifiedPcap:
      return "a variant of pcap, which quarlo-packet-send refuses: it reads only the standard "
             "magic numbers";
    case CheckProblem::CutOffEnd:
      // "it" is the last record, which problem_count names before the colon. For a cut inside
      // another block the left half says "the end of the file", so the block has to be named here.
      if (report.cut_inside == input::CutInside::Record) {
        return "the file ends inside it; quarlo-packet-send skips it";
      }
      return "cut off inside " + cut_place(report.cut_inside) +
             " while it was written; read up to it";
    case CheckProblem::ShortRecord:
      return "shorter than " + std::to_string(HEADER_STRIP_LEN) +
             " bytes; quarlo-packet-send stops at the first of them";
    case CheckProblem::LargeRecord:
      return "longer than " + std::to_string(MAX_RECORD_LEN) +
             " bytes; quarlo-packet-send stops at the first of them";
    case CheckProblem::NotUdp:
      return "not UDP (ARP, TCP, ICMP, ...); " + sent_instead();
    case CheckProblem::Malformed:
      return "malformed IP or UDP headers; " + sent_instead();
    case CheckProblem::SnapCut:
      return "cut by the snap length; their datagrams would be sent incomplete";
    case CheckProblem::Fragment:
      return "IP fragments; each would be sent as a datagram of its own, with headers";
    case CheckProblem::LinkHeader:
      // Gives the length found and the length the replay expects, then the effect. The effect
      // comes from the shift and not from the difference of the two lengths, since the IP header
      // can move the payload as well.
      return "a " + std::to_string(what.detail) + "-byte link header (" +
             link_type_text(finding.linktype) + "), not " + std::to_string(LOOPBACK_HEADER_LEN) +
             " bytes; " + shift_effect(what.shift);
    case CheckProblem::Ipv6:
      return "IPv6; " + shift_effect(what.shift);
    case CheckProblem::Ipv4Options:
      return "IPv4 options; " + shift_effect(what.shift);
    case CheckProblem::Trailing:
      return count_of(what.detail, "byte", "bytes") +
             " after the UDP datagram (link-layer padding); each datagram would end with them";
    case CheckProblem::LongerThanSnapLength:
      // Built just to share the wording with the summary; snap_length_text looks at the length
      // alone. A detail of 0 therefore gives the text about the interface's snap length.
      return snap_length_text(
                 input::OverSnapLength{finding.records, static_cast<std::uint32_t>(what.detail)}) +
             "; read only up to it, as capture tools read them";
    case CheckProblem::ZeroTail:
      // Bytes after the zeros point to lost writes, zeros alone to a file cut off while it was
      // written. cut_off_text makes the same distinction for a preparation.
      if (report.zero_tail.others != 0) {
        return count_of(what.detail, "zero byte", "zero bytes") +
               " where a block should start, then " + after_zeros(report.zero_tail.others) +
               ", as a file whose last writes were lost has; read up to them";
      }
      return count_of(what.detail, "zero byte", "zero bytes") +
             " where a block should start, as a file cut off while it was written has; read up "
             "to them";
    case CheckProblem::SkippedSection:
      // For this problem the finding counts sections, not records.
      if (finding.records == 1) {
        return "pcapng format version " + report.skipped_version +
               ", which is not read; skipped with its packets";
      }
      return "pcapng format versions not read (the first " + report.skipped_version +
             "); skipped with their packets";
  }
  // Reached only with a value that is none of the enumerators above; the line of the report then
  // ends after its colon.
  return {};
}

// `path` as one word of a shell command line.
std::string shell_word(std::string_view path) {
  // A list of characters that need no quoting; anything else, such as a space, "$" or "~", gets
  // the word quoted. An empty path is quoted too, since without the quotes the word would vanish
  // from the command line.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./+-=:,@%") == std::string_view::npos;
  if (plain) return std::string(path);
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so a quote in the path closes the word, adds an
  // escaped quote and opens it again: a'b becomes 'a'\''b'.
  for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// "10.0.0.5" or "2001:db8::5".
std::string address_text(const UdpDestination& destination) {
  // Room for the longest IPv6 text with its closing zero byte, and so for IPv4 as well.
  std::array<char, INET6_ADDRSTRLEN> text{};
  // The flag chooses how much of the address is read: 16 bytes for IPv6, the first 4 for IPv4, in
  // network byte order.
  if (::inet_ntop(destination.ipv6 ? AF_INET6 : AF_INET, destination.address.data(), text.data(),
                  static_cast<socklen_t>(text.size())) == nullptr) {
    return "?";
  }
  return text.data();
}

// The destinations a check lists; the rest are summed up.
constexpr std::size_t LISTED_DESTINATIONS = 5;

// "Its UDP datagrams go to:" and a line per destination, most first.
std::string destinations_text(const CheckReport& report) {
  if (report.destinations.empty()) return {};
  std::string text = "Its UDP datagrams go to:\n";
  // Starts with the datagrams whose destinations were not told apart; the loop adds those past the
  // listed ones. rest_places counts only the latter, since the number of the former is not known.
  std::uint64_t rest = report.other_destinations;
  std::size_t rest_places = 0;
  for (std::size_t i = 0; i < report.destinations.size(); ++i) {
    const UdpDestination& destination = report.destinations[i];
    if (i >= LISTED_DESTINATIONS) {
      rest += destination.datagrams;
      ++rest_places;
      continue;
    }
    const std::string address = address_text(destination);
    // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // [2001:db8::5]:9763.
    text += "  " + (destination.ipv6 ? "[" + address + "]" : address) + ":" +
            std::to_string(destination.port) + ": " +
            count_of(destination.datagrams, "datagram", "datagrams") + "\n";
  }
  // With 7 destinations and no others, five lines are followed by "2 more destinations" and their
  // sum. If there were others too, the number is dropped but their datagrams are in the sum. With
  // five or fewer and no others the line is left out.
  if (rest != 0) {
    // Past the destinations told apart, how many more is not known.
    text += "  " +
            (report.other_destinations == 0
                 ? count_of(rest_places, "more destination", "more destinations")
                 : std::string("more destinations")) +
            ": " + count_of(rest, "datagram", "datagrams") + "\n";
  }
  return text;
}

// The left half of a line in the report: how much of the file the problem touches. Problems of the
// file's format or its end have no useful record count, so they name a place; the rest count
// sections or records.
std::string problem_count(const CheckFinding& finding, const CheckReport& report) {
  if (finding.what.problem == CheckProblem::Pcapng ||
      finding.what.problem == CheckProblem::ModifiedPcap) {
    return "the whole file";
  }
  if (finding.what.problem == CheckProblem::CutOffEnd) {
    return report.cut_inside == input::CutInside::Record ? "the last record"
                                                         : "the end of the file";
  }
  if (finding.what.problem == CheckProblem::ZeroTail) return "the end of the file";
  if (finding.what.problem == CheckProblem::SkippedSection) {
    return count_of(finding.records, "section", "sections");
  }
  return count_of(finding.records, "record", "records");
}

}  // namespace

// The program's name is written out here, while the other texts take it from PROGRAM_NAME, so a
// new name has to be changed in both. Lines stay below 80 columns; keep that when adding options.
std::string help_screen() {
  return "quarlo-capture-prepare: makes a capture that quarlo-packet-send replays exactly\n"
         "\n"
         "Usage:\n"
         "  quarlo-capture-prepare -r IN -w OUT [EXPRESSION...]\n"
         "  quarlo-capture-prepare --check FILE\n"
         "  quarlo-capture-prepare --help | --version\n"
         "\n"
         "Reads IN (pcap or pcapng, \"-\" for standard input) and writes OUT (\"-\" for\n"
         "standard output): every UDP datagram that EXPRESSION, a capture filter in\n"
         "libpcap syntax, selects, as a record that quarlo-packet-send sends as exactly\n"
         "its payload. Fragments are reassembled; everything else is left out and\n"
         "counted. OUT appears only when it is complete.\n"
         "\n"
         "Options:\n"
         "  -r, --read IN    the capture to read\n"
         "  -w, --write OUT  the capture to write\n"
         "  --check FILE     says whether quarlo-packet-send sends exactly the UDP\n"
         "                   payloads of FILE, and if not, why\n"
         "  -h, --help       prints this help\n"
         "  -V, --version    prints the version\n"
         "\n"
         "Exit status: 0 on success and for a capture that passes --check, 1 otherwise.\n";
}

// The first line is always there, the others only when their count is not zero. Records read need
// not equal written plus left out, as several fragments make one datagram.
std::string summary_text(const PrepareSummary& summary) {
  const std::string program = std::string(PROGRAM_NAME) + ": ";
  std::string text = program + count_of(summary.records, "record", "records") + " read, " +
                     count_of(summary.written, "datagram", "datagrams") + " written; left out: ";
  bool any = false;
  // The reasons appear in the order of LEFT_OUT_REASONS, and those with no count are passed over.
  // The flag puts a comma before all but the first one shown, and gives "nothing" if there was
  // none.
  for (const input::LeftOut reason : input::LEFT_OUT_REASONS) {
    if (summary.left_out[reason] == 0) continue;
    if (any) text += ", ";
    text += std::to_string(summary.left_out[reason]) + " " + input::left_out_text(reason);
    any = true;
  }
  if (!any) text += "nothing";
  text += "\n";
  const std::uint64_t over = summary.over_snap_length.records;
  if (over != 0) {
    // The verb and its space are part of the counted word, so "1 record is" and "2 records are"
    // both run on into the shared phrase.
    text += program + count_of(over, "record is ", "records are ") +
            snap_length_text(summary.over_snap_length) +
            ": read only up to it, as capture tools read them\n";
  }
  if (summary.skipped_sections != 0) {
    text += program + skipped_text(summary.skipped_sections, summary.skipped_version) + "\n";
  }
  // Lowered means brought down to the latest time, so these datagrams were captured after it. The
  // limit is worked out from the largest 32-bit number of seconds and not typed in as a date.
  if (summary.times_lowered != 0) {
    text += program + count_of(summary.times_lowered, "datagram was", "datagrams were") +
            " captured after the latest time a pcap file holds (" +
            utc_text(std::numeric_limits<std::uint32_t>::max()) + "): written with that time\n";
  }
  if (summary.times_raised != 0) {
    text += program + count_of(summary.times_raised, "datagram was", "datagrams were") +
            " captured before the earliest time a pcap file holds (" + utc_text(0) +
            "): written with that time\n";
  }
  // A datagram can be counted here and as lowered: one second carried into 4294967295 passes the
  // limit. The lines are not to be added up.
  if (summary.times_carried != 0) {
    text += program + count_of(summary.times_carried, "datagram was", "datagrams were") +
            " stamped with a fraction of a second of one second or more: written with the whole "
            "seconds carried into its seconds\n";
  }
  return text;
}

// For an input known to be cut off: with no zeros and CutInside::Nothing it would still say that
// the file ends inside its last record. Zeros take precedence over the block, and bytes after them
// matter only if there are zeros.
std::string cut_off_text(std::string_view input_name, input::CutInside inside,
                         const input::ZeroTail& zero_tail) {
  const std::string program = std::string(PROGRAM_NAME) + ": " + std::string(input_name);
  if (zero_tail.zeros != 0 && zero_tail.others != 0) {
    return program + " ends in " + count_of(zero_tail.zeros, "zero byte", "zero bytes") +
           " where a block should start, then " + after_zeros(zero_tail.others) +
           " (its last writes were lost); everything before them was kept\n";
  }
  if (zero_tail.zeros != 0) {
    return program + " ends in " + count_of(zero_tail.zeros, "zero byte", "zero bytes") +
           " where a block should start (cut off while it was written); everything before them "
           "was kept\n";
  }
  return program + " ends inside " + cut_place(inside) +
         " (cut off while it was written); everything before it was kept\n";
}

std::string progress_text(std::uint64_t bytes_read, std::uint64_t total) {
  // The carriage return goes back to the start of the line and no line feed follows, so each text
  // overwrites the one before. That works because the numbers do not get shorter as reading goes
  // on.
  std::string text = "\r" + std::string(PROGRAM_NAME) + ": ";
  // Without a total there is no percentage to give. The shift divides by 1,048,576 and rounds
  // down, so 5,000,000 bytes show as 4 MiB.
  if (total == 0) return text + std::to_string(bytes_read >> 20) + " MiB read";
  // Testing for the end first keeps the figure at 100 if more is read than the total said. Below
  // that it rounds down, so 999 of 1000 bytes show as 99%. The product fits 64 bits for files up
  // to about 184 petabytes.
  const std::uint64_t percent = bytes_read >= total ? 100 : bytes_read * 100 / total;
  return text + std::to_string(percent) + "% read";
}

std::string check_report_text(std::string_view path, const CheckReport& report) {
  // The name is for the sentences; the command suggested at the end uses the path as given, so
  // that it can be run from the same place.
  const std::string file_name = input::CaptureSource::name_of(std::string(path));
  const std::string records = count_of(report.records, "record", "records");
  if (report.passed()) {
    return std::string(file_name) + ": quarlo-packet-send sends exactly the UDP payloads of its " +
           records + "\n";
  }
  std::string text = std::string(file_name) +
                     ": quarlo-packet-send would not send exactly the UDP payloads of its " +
                     records + ":\n";
  for (const CheckFinding& finding : report.findings) {
    text += "  " + problem_count(finding, report) + ": " + problem_text(finding, report) + "\n";
  }
  text += destinations_text(report);
  // The path goes through shell_word so that the line can be pasted into a shell even when the
  // path has spaces or quotes in it. OUT is left for the user to fill in.
  text += "Make one it replays exactly with: " + std::string(PROGRAM_NAME) + " -r " +
          shell_word(path) + " -w OUT";
  // Several destinations may be one show twice (as sent and as forwarded):
  // the filter keeps the largest alone.
  if (report.destinations.size() + (report.other_destinations != 0 ? 1 : 0) > 1) {
    // The list is not empty here: destinations not told apart add at most 1, so a sum above 1
    // needs at least one listed. The first is the largest because the report has the most
    // datagrams first.
    const UdpDestination& largest = report.destinations.front();
    text += " " + shell_word("udp and dst host " + address_text(largest) + " and dst port " +
                             std::to_string(largest.port));
  }
  return text + "\n";
}

}  // namespace qps::prepare
