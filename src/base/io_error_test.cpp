#include "base/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qps {
namespace {

TEST(IoError, ErrnoShowsLibraryTextAndNumber) {
  EXPECT_EQ("Address already in use (os error 98)", IoError::from_errno(EADDRINUSE).display());
  EXPECT_EQ("Connection refused (os error 111)", IoError::from_errno(ECONNREFUSED).display());
  EXPECT_EQ("No such file or directory (os error 2)", IoError::from_errno(ENOENT).display());
  // Zero is a number like any other, not an empty fixed message.
  EXPECT_EQ("Success (os error 0)", IoError::from_errno(0).display());
  EXPECT_EQ(R"(IoError { kind: Other, code: 0, message: "Success" })",
            IoError::from_errno(0).debug());
  EXPECT_EQ(IoError::Kind::WouldBlock, IoError::from_errno(EAGAIN).kind());
  EXPECT_EQ(IoError::Kind::Other, IoError::from_errno(EPIPE).kind());
}

TEST(IoError, FixedMessageShowsOnlyTheMessage) {
  const IoError error = IoError::message(IoError::Kind::InvalidInput, "invalid port value");
  EXPECT_EQ("invalid port value", error.display());
  EXPECT_EQ(IoError::Kind::InvalidInput, error.kind());
  EXPECT_EQ(R"(IoError { kind: InvalidInput, message: "invalid port value" })", error.debug());
}

TEST(IoError, DebugFormNamesNumberAndKind) {
  EXPECT_EQ(R"(IoError { kind: Other, code: 24, message: "Too many open files" })",
            IoError::from_errno(EMFILE).debug());
}

}  // namespace
}  // namespace qps
