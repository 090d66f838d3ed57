#include "input/capture_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/interruption.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "input/classic_input.hpp"
#include "input/input_stream.hpp"
#include "input/pcapng_input.hpp"
#include "input/read_error.hpp"

namespace qps::input {

namespace {

// A reader's error as the user reads it: the cause after the input's name,
// added here and nowhere else.
kit::Failure named(const ReadError& error, const std::string& name) {
  switch (error.kind()) {
    case ReadError::Kind::Interrupted:
      return kit::Failure::interrupted(error.signal());
    case ReadError::Kind::LinkType:
      return kit::Failure(kit::Failure::Kind::LinkType, name, error.cause());
    case ReadError::Kind::Input:
      break;
  }
  return kit::Failure(kit::Failure::Kind::Input, name, error.cause());
}

}  // namespace

// Behind a pointer, so that the readers stay out of the header.
struct CaptureSource::State {
  State(UniqueFd file, int descriptor, std::string input_name, std::size_t buffer_size)
      : owned(std::move(file)),
        fd(descriptor),
        name(std::move(input_name)),
        stream(fd, buffer_size) {}
  State(std::span<const std::byte> bytes, std::string input_name)
      : fd(-1), name(std::move(input_name)), stream(bytes) {
    status.st_mode = S_IFREG;
    status.st_size = static_cast<off_t>(bytes.size());
  }

  UniqueFd owned;
  int fd;
  std::string name;
  struct stat status {};
  InputStream stream;
  std::variant<std::monostate, ClassicInput, PcapngInput> input;
};

CaptureSource::CaptureSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

CaptureSource::CaptureSource(CaptureSource&&) noexcept = default;

CaptureSource::~CaptureSource() = default;

std::string CaptureSource::name_of(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

Result<CaptureSource, kit::Failure> CaptureSource::open(const std::string& path,
                                                        std::size_t buffer_size) {
  if (path == "-") {
    return start(std::make_unique<State>(UniqueFd(), STDIN_FILENO, name_of(path), buffer_size));
  }
  UniqueFd file;
  // Opening a FIFO waits for its writer: a signal then asks to stop.
  do {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!file.valid() && errno == EINTR && interruption() == 0);
  if (!file.valid()) {
    if (errno == EINTR) return Unexpected{kit::Failure::interrupted(interruption())};
    return Unexpected{
        kit::Failure(kit::Failure::Kind::Input, path, IoError::from_errno(errno).display())};
  }
  const int fd = file.get();
  return start(std::make_unique<State>(std::move(file), fd, path, buffer_size));
}

Result<CaptureSource, kit::Failure> CaptureSource::open_descriptor(int fd, std::string name,
                                                                   std::size_t buffer_size) {
  return start(std::make_unique<State>(UniqueFd(), fd, std::move(name), buffer_size));
}

Result<CaptureSource, kit::Failure> CaptureSource::open_memory(std::span<const std::byte> bytes,
                                                               std::string name) {
  return start(std::make_unique<State>(bytes, std::move(name)));
}

Result<CaptureSource, kit::Failure> CaptureSource::start(std::unique_ptr<State> state) {
  const std::string& name = state->name;
  if (state->fd >= 0 && ::fstat(state->fd, &state->status) != 0) {
    return Unexpected{
        kit::Failure(kit::Failure::Kind::Input, name, IoError::from_errno(errno).display())};
  }
  auto start = state->stream.peek(MAGIC_LEN);
  if (!start) return Unexpected{named(start.error(), name)};
  if (start->empty()) {
    return Unexpected{kit::Failure(kit::Failure::Kind::Input, name, "the file is empty")};
  }
  if (start->size() < MAGIC_LEN) {
    return Unexpected{kit::Failure(
        kit::Failure::Kind::Input, name,
        "holds only " + std::to_string(start->size()) + " bytes, too few for any capture file")};
  }
  const auto magic = load_le<std::uint32_t>(start->data());
  if (magic == PCAPNG_SECTION_HEADER) {
    auto input = PcapngInput::open(state->stream);
    if (!input) return Unexpected{named(input.error(), name)};
    state->input = std::move(*input);
  } else {
    auto input = ClassicInput::open(state->stream);
    if (!input) return Unexpected{named(input.error(), name)};
    state->input = *input;
  }
  return CaptureSource(std::move(state));
}

bool CaptureSource::is_pcapng() const { return std::holds_alternative<PcapngInput>(state_->input); }

bool CaptureSource::is_modified_pcap() const {
  const auto* classic = std::get_if<ClassicInput>(&state_->input);
  return classic != nullptr && classic->is_modified();
}

Precision CaptureSource::precision() const {
  const auto* classic = std::get_if<ClassicInput>(&state_->input);
  return classic != nullptr ? classic->precision() : Precision::Nanoseconds;
}

const struct stat& CaptureSource::status() const { return state_->status; }

LinkType CaptureSource::first_link() const {
  if (const auto* classic = std::get_if<ClassicInput>(&state_->input)) return classic->link();
  return std::get<PcapngInput>(state_->input).first_link();
}

Result<std::optional<CaptureRecord>, kit::Failure> CaptureSource::next() {
  auto* classic = std::get_if<ClassicInput>(&state_->input);
  auto read = classic != nullptr ? classic->next(state_->stream)
                                 : std::get<PcapngInput>(state_->input).next(state_->stream);
  if (!read) return Unexpected{named(read.error(), state_->name)};
  // A record is a view: handing it on copies no bytes and allocates nothing.
  return *read;
}

bool CaptureSource::cut_off() const {
  if (const auto* classic = std::get_if<ClassicInput>(&state_->input)) return classic->cut_off();
  return std::get<PcapngInput>(state_->input).cut_off();
}

CutInside CaptureSource::cut_inside() const {
  if (const auto* classic = std::get_if<ClassicInput>(&state_->input)) {
    return classic->cut_off() ? CutInside::Record : CutInside::Nothing;
  }
  return std::get<PcapngInput>(state_->input).cut_inside();
}

ZeroTail CaptureSource::zero_tail() const {
  const auto* pcapng = std::get_if<PcapngInput>(&state_->input);
  return pcapng != nullptr ? pcapng->zero_tail() : ZeroTail{};
}

std::uint64_t CaptureSource::skipped_sections() const {
  const auto* pcapng = std::get_if<PcapngInput>(&state_->input);
  return pcapng != nullptr ? pcapng->skipped_sections() : 0;
}

std::string CaptureSource::skipped_version() const {
  const auto* pcapng = std::get_if<PcapngInput>(&state_->input);
  return pcapng != nullptr ? pcapng->skipped_version() : std::string();
}

const OverSnapLength& CaptureSource::over_snap_length() const {
  if (const auto* classic = std::get_if<ClassicInput>(&state_->input)) {
    return classic->over_snap_length();
  }
  return std::get<PcapngInput>(state_->input).over_snap_length();
}

std::uint64_t CaptureSource::bytes_read() const { return state_->stream.bytes_read(); }

std::uint64_t CaptureSource::size() const {
  if (!S_ISREG(state_->status.st_mode)) return 0;
  return static_cast<std::uint64_t>(state_->status.st_size);
}

}  // namespace qps::input
