/*
 * Reads a capture once and sorts what would spoil its replay into findings. check_capture() notes
 * file-wide problems first, then passes each record through the length check and the decoder, and
 * last adds what it asks of the source after the final record: the snap length, skipped sections
 * and how the file ends. note() merges equal problems, so the findings stay in the order first
 * met. Destinations are tallied separately from problems and put into the report at the end.
 * check_record() applies the same two steps to a single record.
 */
#include "prepare/capture_check.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/interruption.hpp"
#include "format/capture_format.hpp"
#include "input/capture_source.hpp"

namespace qps::prepare {

namespace {

void note(CheckReport& report, const RecordProblem& what, std::uint64_t records = 1,
          std::uint32_t linktype = 0) {
  // Shift and detail take part in the comparison, so IPv4 and IPv6 over Ethernet, with shifts of
  // 10 and 30, become two findings.
  auto found = std::find_if(report.findings.begin(), report.findings.end(),
                            [&what, linktype](const CheckFinding& finding) {
                              return finding.what == what && finding.linktype == linktype;
                            });
  if (found == report.findings.end()) {
    report.findings.push_back(CheckFinding{what, linktype, records});
  } else {
    found->records += records;
  }
}

// The problem of a record decoded as `decoded`, once its length is fine.
std::optional<RecordProblem> problem_of(const input::Decoded& decoded) {
  if (const auto* reason = std::get_if<input::LeftOut>(&decoded)) {
    if (*reason == input::LeftOut::NotUdp) return RecordProblem{CheckProblem::NotUdp};
    if (*reason == input::LeftOut::SnapCut) return RecordProblem{CheckProblem::SnapCut};
    return RecordProblem{CheckProblem::Malformed};
  }
  if (std::holds_alternative<input::Fragment>(decoded))
    return RecordProblem{CheckProblem::Fragment};
  const auto& datagram = std::get<output::UdpDatagram>(decoded);
  // Signed, because the payload may start before byte 32: 4 + 20 + 8 gives 0, Ethernet's 14 + 20 +
  // 8 gives 10, and bare IPv4's 20 + 8 gives -4.
  const std::int64_t shift = static_cast<std::int64_t>(datagram.payload_offset) -
                             static_cast<std::int64_t>(HEADER_STRIP_LEN);
  // Headers that add up to the 32 bytes cut, whatever they are, leave the
  // payload exact.
  if (shift == 0) {
    if (datagram.trailing != 0) return RecordProblem{CheckProblem::Trailing, 0, datagram.trailing};
    return std::nullopt;
  }
  // The link header is blamed before the IP version, so IPv6 over Ethernet counts as LinkHeader,
  // and the two cases below can assume 4 bytes of link header.
  if (datagram.ip_offset != LOOPBACK_HEADER_LEN) {
    return RecordProblem{CheckProblem::LinkHeader, shift, datagram.ip_offset};
  }
  if (datagram.addresses.ipv6) return RecordProblem{CheckProblem::Ipv6, shift};
  return RecordProblem{CheckProblem::Ipv4Options, shift};
}

// Keeps a record outside the length limits from being decoded at all; exactly 32 bytes and exactly
// MAX_RECORD_LEN both pass.
std::optional<RecordProblem> length_problem(std::span<const std::byte> captured) {
  if (captured.size() < HEADER_STRIP_LEN) return RecordProblem{CheckProblem::ShortRecord};
  if (captured.size() > MAX_RECORD_LEN) return RecordProblem{CheckProblem::LargeRecord};
  return std::nullopt;
}

// Datagrams counted by destination while the capture is read.
class DestinationCount {
 public:
  void add(const output::UdpDatagram& datagram) {
    const Key key{datagram.addresses.ipv6, datagram.addresses.destination,
                  datagram.destination_port};
    auto found = counts_.find(key);
    if (found != counts_.end()) {
      // A destination already in the map goes on being counted after the map is full; only new
      // ones fall into others_.
      ++found->second;
    } else if (counts_.size() < MAX_DESTINATIONS) {
      counts_.emplace(key, 1);
    } else {
      ++others_;
    }
  }

  void into(CheckReport& report) const {
    report.destinations.clear();
    for (const auto& [key, count] : counts_) {
      report.destinations.push_back(
          UdpDestination{std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
    }
    // The map's order breaks ties: by family, address, then port.
    std::stable_sort(
        report.destinations.begin(), report.destinations.end(),
        [](const UdpDestination& a, const UdpDestination& b) { return a.datagrams > b.datagrams; });
    report.other_destinations = others_;
  }

 private:
  using Key = std::tuple<bool, std::array<std::uint8_t, 16>, std::uint16_t>;
  std::map<Key, std::uint64_t> counts_;
  std::uint64_t others_ = 0;
};

}  // namespace

std::optional<RecordProblem> check_record(LinkType link, std::span<const std::byte> captured,
                                          std::uint32_t original_length) {
  if (auto problem = length_problem(captured)) return problem;
  return problem_of(input::decode_frame(link, captured, original_length));
}

Result<CheckReport, kit::Failure> check_capture(const std::string& path) {
  auto source = input::CaptureSource::open(path);
  if (!source) return Unexpected{std::move(source).error()};
  CheckReport report;
  DestinationCount destinations;
  if (source->is_pcapng()) note(report, RecordProblem{CheckProblem::Pcapng});
  if (source->is_modified_pcap()) note(report, RecordProblem{CheckProblem::ModifiedPcap});
  for (;;) {
    if (interruption() != 0) return Unexpected{kit::Failure::interrupted(interruption())};
    auto next = source->next();
    if (!next) return Unexpected{std::move(next).error()};
    if (!*next) break;
    // Counted before the checks, so the total includes records with problems.
    ++report.records;
    const input::CaptureRecord& record = **next;
    if (record.timed) {
      report.recorded.add(record.time, source->precision());
    } else {
      report.recorded.add_untimed();
    }
    std::optional<RecordProblem> problem = length_problem(record.data);
    if (!problem) {
      const input::Decoded decoded =
          input::decode_frame(record.link, record.data, record.original_length);
      // A whole datagram counts for its destination even when its headers have the wrong length,
      // but a short or large record does not get here.
      if (const auto* datagram = std::get_if<output::UdpDatagram>(&decoded))
        destinations.add(*datagram);
      problem = problem_of(decoded);
    }
    if (problem) {
      // Link headers of different link types are told apart by name.
      const bool by_link = problem->problem == CheckProblem::LinkHeader;
      note(report, *problem, 1, by_link ? linktype_value(record.link) : 0);
    }
  }
  // Asked for after the loop, so that the total covers the whole file.
  if (const input::OverSnapLength& over = source->over_snap_length(); over.records != 0) {
    note(report, RecordProblem{CheckProblem::LongerThanSnapLength, 0, over.snap_length},
         over.records);
  }
  if (const std::uint64_t sections = source->skipped_sections(); sections != 0) {
    note(report, RecordProblem{CheckProblem::SkippedSection}, sections);
    report.skipped_version = source->skipped_version();
  }
  report.cut_inside = source->cut_inside();
  report.zero_tail = source->zero_tail();
  // A zero tail takes precedence, so a file's end is reported as one problem and not also as cut
  // off.
  if (report.zero_tail.zeros != 0) {
    note(report, RecordProblem{CheckProblem::ZeroTail, 0, report.zero_tail.zeros});
  } else if (source->cut_off()) {
    note(report, RecordProblem{CheckProblem::CutOffEnd});
  }
  destinations.into(report);
  return report;
}

}  // namespace qps::prepare
