#include "base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace qps {

namespace {

IoError::Kind kind_of_errno(int code) {
  if (code == EAGAIN || code == EWOULDBLOCK) return IoError::Kind::WouldBlock;
  return IoError::Kind::Other;
}

const char* kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::WouldBlock:
      return "WouldBlock";
    case IoError::Kind::InvalidInput:
      return "InvalidInput";
    case IoError::Kind::InvalidData:
      return "InvalidData";
    case IoError::Kind::Other:
      break;
  }
  return "Other";
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError(kind_of_errno(code), true, code, {}); }

IoError IoError::message(Kind kind, std::string text) {
  return IoError(kind, false, 0, std::move(text));
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling ours.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return to_utf8_lossy(text);
}

std::string IoError::display() const {
  if (!from_os_) return text_;
  return os_error_text(code_) + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  std::string out = "IoError { kind: ";
  out += kind_name(kind_);
  if (from_os_) {
    out += ", code: " + std::to_string(code_) + ", message: \"" + os_error_text(code_) + "\" }";
  } else {
    out += ", message: \"" + text_ + "\" }";
  }
  return out;
}

}  // namespace qps
