/*
 * Checks that QPS_LOG tests the level before it evaluates its message: the lambda counts its
 * calls, and the count must stay 0.
 */
#include "main/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qps {
namespace {

TEST(Log, FilteredRecordIsNeverFormatted) {
  int formatted = 0;
  const auto message = [&formatted] {
    ++formatted;
    return std::string("Connecting to Tessel animation host: 127.0.0.1:9763");
  };
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Trace}) {
    QPS_LOG(level, message());
  }
  EXPECT_EQ(LogLevel::Off, max_log_level());
  EXPECT_EQ(0, formatted);
}

}  // namespace
}  // namespace qps
