#pragma once

#include <string>

namespace qps {

// A failed system operation: an errno, or a fixed message of our own.
// Small and cheap to move; it carries no cause and no context.
class IoError {
 public:
  enum class Kind {
    WouldBlock,    // EAGAIN/EWOULDBLOCK: the send path waits and retries
    InvalidInput,  // address text that cannot be used
    InvalidData,   // a capture record the replay cannot send
    Other,
  };

  // From an errno value; the kind follows from the number.
  static IoError from_errno(int code);
  // A fixed message, shown as it stands.
  static IoError message(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  // The errno, or 0 for a fixed message.
  int os_code() const { return code_; }

  // "Address already in use (os error 98)", or the fixed message alone.
  std::string display() const;
  // The number or message together with the kind, for fatal reports.
  std::string debug() const;

 private:
  IoError(Kind kind, bool from_os, int code, std::string text)
      : kind_(kind), from_os_(from_os), code_(code), text_(std::move(text)) {}

  Kind kind_;
  bool from_os_;  // an errno, 0 included, rather than a fixed message
  int code_;
  std::string text_;
};

// The C library's text for an errno, with invalid UTF-8 replaced.
std::string os_error_text(int code);

}  // namespace qps
