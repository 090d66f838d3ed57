/*
 * Copies the datagrams of an input capture that pass the filter into a new output capture, and
 * counts what happened. Each record goes from the source through the selector, which applies the
 * filter, to the writer, which buffers it into a temporary output. Only after the last record are
 * the buffer flushed and the output committed. Any earlier return destroys the OutputFile
 * uncommitted, so nothing appears at the destination.
 */
#include "prepare/prepare_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "base/interruption.hpp"
#include "base/io_error.hpp"
#include "input/capture_source.hpp"
#include "input/datagram_selector.hpp"
#include "input/packet_filter.hpp"
#include "kit/progress_line.hpp"
#include "output/output_record.hpp"
#include "prepare/output_file.hpp"
#include "prepare/prepare_texts.hpp"

namespace qps::prepare {

namespace {

constexpr std::string_view SAME_FILE_CAUSE = "is the input file; choose another output";

// Writing over the input would destroy it while it is read.
Result<void, kit::Failure> refuse_same_file(const input::CaptureSource& source,
                                            const std::string& output) {
  struct stat target {};
  const bool exists =
      output == "-" ? ::fstat(STDOUT_FILENO, &target) == 0 : ::stat(output.c_str(), &target) == 0;
  const struct stat& input = source.status();
  // Device and inode together identify a file, so another spelling of the path or a hard link is
  // caught too. An output that does not exist yet cannot be the input.
  if (exists && target.st_dev == input.st_dev && target.st_ino == input.st_ino) {
    return Unexpected{kit::Failure(kit::Failure::Kind::SameFile,
                                   output == "-" ? "standard output" : output,
                                   std::string(SAME_FILE_CAUSE))};
  }
  return {};
}

// Uses the output's name() rather than the requested path, since the bytes may be going to a
// temporary file in another folder.
kit::Failure output_error(const OutputFile& output, const IoError& error) {
  return kit::Failure(kit::Failure::Kind::Output, output.name(), error.display());
}

}  // namespace

Result<PrepareSummary, kit::Failure> prepare_capture(const PrepareRequest& request) {
  auto source = input::CaptureSource::open(request.input);
  if (!source) return Unexpected{std::move(source).error()};
  // Needs the opened source, whose status it compares, and comes before any output is created.
  auto same = refuse_same_file(*source, request.output);
  if (!same) return Unexpected{std::move(same).error()};
  // Compiled for the first link type before any work, so that a mistyped
  // expression is told at once; for any other when its first frame comes.
  std::optional<input::PacketFilters> filters;
  if (!request.filter.empty()) {
    filters.emplace(request.filter, input::linked_pcap);
    auto compiled = filters->prepare(source->first_link());
    if (!compiled) return Unexpected{std::move(compiled).error()};
  }

  auto output = OutputFile::create(request.output);
  if (!output) return Unexpected{std::move(output).error()};
  const Precision precision = source->precision();
  output::OutputWriter writer(output->fd(), precision);
  // Stays empty when there is no expression.
  input::DatagramSelector::Filter selects;
  if (filters) {
    // Holds a reference to `filters`, which is declared before the selector and so outlives it.
    selects = [&filters](LinkType link, std::span<const std::byte> frame) {
      return filters->matches(link, frame);
    };
  }
  input::DatagramSelector selector(std::move(selects));
  kit::ProgressLine progress(request.show_progress);

  PrepareSummary summary;
  for (;;) {
    // Looked at once per record, so a signal ends even a long run soon.
    if (interruption() != 0) return Unexpected{kit::Failure::interrupted(interruption())};
    auto next = source->next();
    if (!next) return Unexpected{std::move(next).error()};
    // Two layers: the outer result holds a read error, the inner optional is empty at the end of
    // the input.
    if (!*next) break;
    const input::CaptureRecord& record = **next;
    ++summary.records;
    // Must come before add_frame(), which may run the filter on this frame, and matches() needs a
    // compiled program for its link type.
    if (filters && !filters->prepared(record.link)) {
      auto compiled = filters->prepare(record.link);
      if (!compiled) return Unexpected{std::move(compiled).error()};
    }
    const std::int64_t time_ns = capture_time_ns(record.time, precision);
    const std::optional<output::UdpDatagram> datagram =
        selector.add_frame(record.link, record.data, record.original_length, time_ns);
    // A frame that yields no datagram still counts in `records` but not in `written`. With 10
    // frames and 7 datagrams the summary holds 10 and 7.
    if (datagram) {
      auto written = writer.write(record.time, *datagram);
      if (!written) return Unexpected{output_error(*output, written.error())};
      ++summary.written;
      // The times as written, so that --check on the output tells the same
      // span; a borrowed time is no time of the recording.
      if (record.timed) {
        const output::ClassicTime stamp = output::classic_time(record.time, precision);
        summary.recorded.add(Timestamp{stamp.seconds, stamp.fraction}, precision);
      } else {
        summary.recorded.add_untimed();
      }
    }
    progress.update([&source] { return progress_text(source->bytes_read(), source->size()); });
  }
  // Comes before left_out() is read, so that the counts include what the selector settles only at
  // the end.
  selector.finish();
  summary.left_out = selector.left_out();
  summary.cut_off = source->cut_off();
  summary.cut_inside = source->cut_inside();
  summary.zero_tail = source->zero_tail();
  summary.over_snap_length = source->over_snap_length();
  summary.skipped_sections = source->skipped_sections();
  summary.skipped_version = source->skipped_version();
  summary.times_raised = writer.raised_to_earliest();
  summary.times_lowered = writer.lowered_to_latest();
  summary.times_carried = writer.carried_into_seconds();

  // The last records may still be only in the writer's buffer; committing first would put a
  // shortened capture in place.
  auto flushed = writer.flush();
  if (!flushed) return Unexpected{output_error(*output, flushed.error())};
  // A signal that came after the loop's last look still stops the run before the destination is
  // touched.
  if (interruption() != 0) return Unexpected{kit::Failure::interrupted(interruption())};
  auto committed = output->commit();
  if (!committed) return Unexpected{std::move(committed).error()};
  return summary;
}

}  // namespace qps::prepare
