#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qps {

// A command line that a companion program refuses; display() is the
// complaint alone, which the program frames with its name and a hint.
class UsageError {
 public:
  explicit UsageError(std::string complaint) : complaint_(std::move(complaint)) {}
  const std::string& display() const { return complaint_; }

 private:
  std::string complaint_;
};

// `text` in single quotes, as complaints name what they refuse. Built by
// appending: g++ 12 warns falsely (-Wrestrict) on "'" + std::string.
inline std::string quoted(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

}  // namespace qps
