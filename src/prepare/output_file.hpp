#pragma once

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "kit/failure.hpp"

namespace qps::prepare {

// Where the output capture is written until it is complete, so that no
// partial capture ever appears at its destination. For a path: a temporary
// file in the same folder, made durable and renamed over the path by
// commit(). For "-", or a path that names a device or a FIFO: an unlinked
// temporary file in $TMPDIR (or /tmp), copied to standard output or that
// file by commit(), so a failure writes nothing there either.
// Destroyed before commit(), it removes the temporary file. Move-only.
class OutputFile {
 public:
  // Fails with an Output error naming the destination.
  static Result<OutputFile, kit::Failure> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  int fd() const { return fd_.get(); }
  // What failed writes to fd() name: the path, or the temporary file's
  // folder when the output is copied at the end.
  const std::string& name() const { return name_; }

  // Puts the written bytes in place. Fails with an Output error, or
  // Interrupted when a signal arrives while copying them out.
  Result<void, kit::Failure> commit();

 private:
  OutputFile(UniqueFd fd, std::string name, std::string path, std::string temporary,
             UniqueFd destination = UniqueFd());

  Result<void, kit::Failure> copy_out();
  kit::Failure failure(int code) const;

  UniqueFd fd_;
  std::string name_;
  std::string path_;       // empty for standard output
  std::string temporary_;  // the path to remove; empty once gone
  UniqueFd destination_;   // a device or FIFO that commit() copies to
};

}  // namespace qps::prepare
