#pragma once

#include <string_view>

namespace qps {

// Why the capture reader could not hand out what was asked. Carries no
// payload: the operating system's error behind a failed read is dropped.
class CaptureError {
 public:
  enum class Kind {
    Eof,                  // no more records
    ReadError,            // a read of the file failed
    Incomplete,           // not enough bytes buffered for the next block
    HeaderNotRecognized,  // the file does not start with a classic magic
  };

  explicit CaptureError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // The user's text, e.g. "Header not recognized as PCAP or PCAPNG".
  std::string_view display() const;
  // The kind's name, e.g. "ReadError", as fatal reports quote it.
  std::string_view debug() const;

 private:
  Kind kind_;
};

}  // namespace qps
