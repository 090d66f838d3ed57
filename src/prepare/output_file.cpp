#include "prepare/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/folder.hpp"
#include "base/interruption.hpp"
#include "base/io_error.hpp"
#include "base/write_all.hpp"

namespace qps::prepare {

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = std::size_t{256} * 1024;

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string spool_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// An unnamed file for the spool; where O_TMPFILE is missing, a named one
// unlinked at once.
int open_spool(const std::string& place) {
  const int fd = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string pattern = place + "/quarlo-capture-prepare.XXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(pattern.c_str());
  return named;
}

// The mode the output gets: that of the file it replaces, so that a capture
// kept private stays private, else the one a new file gets (mkostemp gave 0600).
mode_t output_mode(const std::string& path) {
  struct stat replaced {};
  if (::stat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)) {
    return replaced.st_mode & 0777;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(UniqueFd fd, std::string name, std::string path, std::string temporary,
                       UniqueFd destination)
    : fd_(std::move(fd)),
      name_(std::move(name)),
      path_(std::move(path)),
      temporary_(std::move(temporary)),
      destination_(std::move(destination)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, std::string())),
      destination_(std::move(other.destination_)) {}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

kit::Failure OutputFile::failure(int code) const {
  return kit::Failure(kit::Failure::Kind::Output, name_, IoError::from_errno(code).display());
}

Result<OutputFile, kit::Failure> OutputFile::create(const std::string& path) {
  // A device or a FIFO (-w /dev/null) is written through, never renamed
  // over; a folder fails here, before any work.
  struct stat existing {};
  const bool special =
      path != "-" && ::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode);
  if (path == "-" || special) {
    UniqueFd destination;
    if (special) {
      // A FIFO blocks here until it has a reader; a signal ends the wait.
      destination.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (!destination.valid()) {
        if (errno == EINTR && interruption() != 0) {
          return Unexpected{kit::Failure::interrupted(interruption())};
        }
        return Unexpected{
            kit::Failure(kit::Failure::Kind::Output, path, IoError::from_errno(errno).display())};
      }
    }
    // Until the copy, every failure concerns the spool's folder, not the
    // destination.
    const std::string folder = spool_folder();
    const std::string spool_name = "temporary file in " + folder;
    UniqueFd spool(open_spool(folder));
    if (!spool.valid()) {
      return Unexpected{kit::Failure(kit::Failure::Kind::Output, spool_name,
                                     IoError::from_errno(errno).display())};
    }
    return OutputFile(std::move(spool), spool_name, special ? path : std::string(), {},
                      std::move(destination));
  }
  // Hidden, beside the destination: the rename stays within one file system.
  std::string temporary = folder_of(path) + "/." + base_of(path) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return Unexpected{
        kit::Failure(kit::Failure::Kind::Output, path, IoError::from_errno(errno).display())};
  }
  return OutputFile(std::move(fd), path, path, std::move(temporary));
}

Result<void, kit::Failure> OutputFile::commit() {
  if (path_.empty() || destination_.valid()) return copy_out();
  if (::fchmod(fd_.get(), output_mode(path_)) != 0) return Unexpected{failure(errno)};
  if (::fsync(fd_.get()) != 0) return Unexpected{failure(errno)};
  if (::close(fd_.release()) != 0) return Unexpected{failure(errno)};
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return Unexpected{failure(errno)};
  temporary_.clear();
  // The rename itself survives a crash once the folder is synced.
  sync_folder_of(path_);
  return {};
}

Result<void, kit::Failure> OutputFile::copy_out() {
  const int destination = destination_.valid() ? destination_.get() : STDOUT_FILENO;
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return Unexpected{failure(errno)};
  std::vector<char> buffer(COPY_BUFFER_SIZE);
  for (;;) {
    if (interruption() != 0) return Unexpected{kit::Failure::interrupted(interruption())};
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Unexpected{failure(errno)};
    }
    if (got == 0) return {};
    auto written =
        write_all(destination, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!written) {
      return Unexpected{kit::Failure(kit::Failure::Kind::Output,
                                     path_.empty() ? "standard output" : path_,
                                     written.error().display())};
    }
  }
}

}  // namespace qps::prepare
