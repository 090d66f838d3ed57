#pragma once

#include <string>
#include <utility>

namespace qps::kit {

// A companion's error: a kind of `KindEnum` to branch on, and one line for
// the user, "SUBJECT: CAUSE", where the subject is what failed (a file, an
// address) and the cause why.
template <typename KindEnum>
class KindedError {
 public:
  using Kind = KindEnum;

  KindedError(Kind kind, std::string subject, std::string cause)
      : kind_(kind), text_(std::move(subject) + ": " + std::move(cause)) {}
  // An error whose text was put together elsewhere.
  KindedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // "show.pcap: No such file or directory (os error 2)".
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace qps::kit
