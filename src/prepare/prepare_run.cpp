#include "prepare/prepare_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/io_error.hpp"
#include "prepare/capture_source.hpp"
#include "prepare/datagram_selector.hpp"
#include "prepare/interruption.hpp"
#include "prepare/output_file.hpp"
#include "prepare/output_record.hpp"
#include "prepare/prepare_texts.hpp"
#include "prepare/progress_line.hpp"

namespace qps::prepare {

namespace {

// A closed standard output would be taken over by the next file opened, the
// input or the spool, and the capture would never reach it.
Result<void, PrepareError> require_standard_output(const std::string& output) {
  if (output != "-" || ::fcntl(STDOUT_FILENO, F_GETFD) != -1) return {};
  return Unexpected{PrepareError(PrepareError::Kind::Output, "standard output",
                                 IoError::from_errno(errno).display())};
}

// Writing over the input would destroy it while it is read.
Result<void, PrepareError> refuse_same_file(const CaptureSource& source,
                                            const std::string& output) {
  struct stat target {};
  const bool exists =
      output == "-" ? ::fstat(STDOUT_FILENO, &target) == 0 : ::stat(output.c_str(), &target) == 0;
  const struct stat& input = source.status();
  if (exists && target.st_dev == input.st_dev && target.st_ino == input.st_ino) {
    return Unexpected{PrepareError(PrepareError::Kind::SameFile,
                                   output == "-" ? "standard output" : output,
                                   std::string(SAME_FILE_CAUSE))};
  }
  return {};
}

}  // namespace

Result<PrepareSummary, PrepareError> prepare_capture(const PrepareRequest& request) {
  auto open_output = require_standard_output(request.output);
  if (!open_output) return Unexpected{std::move(open_output).error()};
  auto source = CaptureSource::open(request.input);
  if (!source) return Unexpected{std::move(source).error()};
  auto same = refuse_same_file(*source, request.output);
  if (!same) return Unexpected{std::move(same).error()};
  auto link = source->link_type();
  if (!link) return Unexpected{std::move(link).error()};
  std::optional<PacketFilter> filter;
  if (!request.filter.empty()) {
    auto compiled = source->compile(request.filter);
    if (!compiled) return Unexpected{std::move(compiled).error()};
    filter.emplace(std::move(*compiled));
  }

  auto output = OutputFile::create(request.output);
  if (!output) return Unexpected{std::move(output).error()};
  const Precision precision = source->precision();
  OutputWriter writer(output->fd(), precision);
  DatagramSelector::Filter selects;
  if (filter)
    selects = [&filter](std::span<const std::byte> frame) { return filter->matches(frame); };
  DatagramSelector selector(*link, std::move(selects));
  ProgressLine progress(request.show_progress, source->size());

  PrepareSummary summary;
  for (;;) {
    if (interruption() != 0) return Unexpected{PrepareError::interrupted(interruption())};
    auto next = source->next();
    if (!next) return Unexpected{std::move(next).error()};
    if (!*next) break;
    const CaptureRecord& record = **next;
    ++summary.records;
    const std::int64_t time_ns = capture_time_ns(record.time, precision);
    const std::optional<UdpDatagram> datagram =
        selector.add_frame(record.data, record.original_length, time_ns);
    if (datagram) {
      auto written = writer.write(record.time, *datagram);
      if (!written) {
        return Unexpected{
            PrepareError(PrepareError::Kind::Output, output->name(), written.error().display())};
      }
      ++summary.written;
      summary.recorded.add(time_ns);
    }
    progress.update(source->bytes_read());
  }
  selector.finish();
  summary.left_out = selector.left_out();
  summary.cut_off = source->cut_off();

  auto flushed = writer.flush();
  if (!flushed) {
    return Unexpected{
        PrepareError(PrepareError::Kind::Output, output->name(), flushed.error().display())};
  }
  if (interruption() != 0) return Unexpected{PrepareError::interrupted(interruption())};
  auto committed = output->commit();
  if (!committed) return Unexpected{std::move(committed).error()};
  return summary;
}

}  // namespace qps::prepare
