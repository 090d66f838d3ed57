/*
 * Pins the wording of the recorder's messages by comparing whole strings, so a changed space or
 * plural fails here. Most tests fill a summary or progress struct by hand, build the text and then
 * alter a few fields of the same struct for the next check, which makes the order of the
 * statements matter. Tables of cases cover the overlap causes and the escaping of names, which
 * comes from shown_name() and quoted_value() rather than from the builders themselves.
 */
#include "record/record_texts.hpp"

#include <gtest/gtest.h>

namespace qps::record {
namespace {

constexpr std::int64_t SECOND_NS = 1'000'000'000;

// Goes from an empty summary through one datagram to three, to cover the singular forms, the
// optional failure text and the timing line. The 65488 is MAX_REPLAY_PAYLOAD written out, so
// changing that constant changes these expectations.
TEST(RecordTexts, SummaryCountsEverythingThatWasNotRecorded) {
  RecordingSummary quiet;
  EXPECT_EQ(
      "quarlo-capture-record: 0 datagrams recorded (0 bytes of payload); left out: nothing; "
      "dropped by the kernel: 0\n",
      summary_text(quiet));

  RecordingSummary busy;
  busy.recorded = 1;
  busy.bytes = 1;
  busy.too_large = 2;
  busy.kernel_drops = 3;
  busy.forwarding = true;
  // A single time spans nothing, so no timing line is expected yet.
  busy.recorded_at.add(5 * SECOND_NS);
  EXPECT_EQ(
      "quarlo-capture-record: 1 datagram recorded (1 byte of payload); left out: 2 over 65488 "
      "bytes; dropped by the kernel: 3; forwards failed: 0\n",
      summary_text(busy));

  busy.forwards_failed = 7;
  busy.last_forward_failure = "Connection refused (os error 111)";
  // Only the count goes up; bytes stays 1, which shows that the builder prints the fields without
  // checking them against each other.
  busy.recorded = 3;
  // Times at 5, 6 and 7 s span 2.00 s. The factor comes from the unrounded pass time: 2.00 / 0.52
  // would give 3.85, not 3.86.
  busy.recorded_at.add(6 * SECOND_NS);
  busy.recorded_at.add(7 * SECOND_NS);
  EXPECT_EQ(
      "quarlo-capture-record: 3 datagrams recorded (1 byte of payload); left out: 2 over 65488 "
      "bytes; dropped by the kernel: 3; forwards failed: 7 (the last: Connection refused (os "
      "error 111))\n"
      "quarlo-capture-record: recorded over 2.00 s; one replay pass takes 0.52 s: 3.86\u00d7 as "
      "fast as recorded\n",
      summary_text(busy));
}

TEST(RecordTexts, SummaryCountsItsOwnForwardsThatCameBack) {
  RecordingSummary summary;
  summary.forwarding = true;
  summary.own_forwards = 1;
  EXPECT_EQ(
      "quarlo-capture-record: 0 datagrams recorded (0 bytes of payload); left out: 1 forward of "
      "its own that came back; dropped by the kernel: 0; forwards failed: 0\n",
      summary_text(summary));
  // With both reasons set, the oversized datagrams come first, and "forward" turns plural.
  summary.own_forwards = 4;
  summary.too_large = 2;
  EXPECT_EQ(
      "quarlo-capture-record: 0 datagrams recorded (0 bytes of payload); left out: 2 over 65488 "
      "bytes, 4 forwards of its own that came back; dropped by the kernel: 0; forwards failed: "
      "0\n",
      summary_text(summary));
}

TEST(RecordTexts, SeveralListensAreEachNamedAndCounted) {
  EXPECT_EQ("quarlo-capture-record: listening on 0.0.0.0:9763, writing show.pcap\n",
            started_text({"0.0.0.0:9763"}, std::nullopt, "show.pcap"));
  EXPECT_EQ(
      "quarlo-capture-record: listening on 239.255.0.1:5568, 239.255.0.2:5568 and 0.0.0.0:6454, "
      "forwarding to host, writing standard output\n",
      started_text({"239.255.0.1:5568", "239.255.0.2:5568", "0.0.0.0:6454"}, "host", "-"));

  RecordingSummary summary;
  summary.recorded = 3;
  summary.bytes = 30;
  summary.kernel_drops = 2;
  // The fields are address, datagrams, bytes and kernel drops. The totals above are set by hand to
  // match: 1 + 2 datagrams, 10 + 20 bytes, 2 + 0 drops.
  summary.listens = {{"239.255.0.1:5568", 1, 10, 2}, {"0.0.0.0:6454", 2, 20, 0}};
  EXPECT_EQ(
      "quarlo-capture-record: 239.255.0.1:5568: 1 datagram recorded (10 bytes of payload); "
      "dropped by the kernel: 2\n"
      "quarlo-capture-record: 0.0.0.0:6454: 2 datagrams recorded (20 bytes of payload); dropped "
      "by the kernel: 0\n"
      "quarlo-capture-record: 3 datagrams recorded (30 bytes of payload); left out: nothing; "
      "dropped by the kernel: 2\n",
      summary_text(summary));
}

TEST(RecordTexts, OverlappingListensSayWhichAndWhy) {
  struct Case {
    const char* earlier;
    const char* given;
    bool same;
    bool wildcard_earlier;
    const char* expected;
  };
  // The rows take the four branches in turn: same text, same address spelled differently, earlier
  // listen on every address, later listen on every address.
  const Case cases[] = {
      {"5000", "5000", true, false, "given twice, so its datagrams would be recorded twice"},
      {"127.0.0.1:5000", "localhost:5000", true, false,
       "the same address as -l 127.0.0.1:5000, so its datagrams would be recorded twice"},
      {"5000", "239.1.1.1:5000", false, true,
       "-l 5000 takes every address at port 5000, so this one's datagrams would be recorded "
       "twice"},
      {"239.1.1.1:5000", "5000", false, false,
       "takes every address at port 5000, so the datagrams of -l 239.1.1.1:5000 would be "
       "recorded twice"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.expected,
              listen_overlap_cause(row.earlier, row.given, row.same, row.wildcard_earlier, 5000));
  }
}

// Names as errors show them: one line whatever the name holds.
TEST(RecordTexts, NamesWithControlCharactersAreQuotedAndEscaped) {
  struct Case {
    std::string_view name;
    const char* shown;
  };
  // Quotes appear only when a name holds a control character. Within them the apostrophe and the
  // backslash are escaped too, while the apostrophe in the second row stays as it is.
  const Case cases[] = {
      {"show.pcap", "show.pcap"},
      {"a b/it's.pcap", "a b/it's.pcap"},
      {"a\nb", "'a\\nb'"},
      {"tab\there", "'tab\\there'"},
      {"it's\n\\", "'it\\'s\\n\\\\'"},
      {std::string_view("\x01\x7f\x1b[K", 5), "'\\x01\\x7f\\x1b[K'"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(row.shown, shown_name(row.name));
  }
  // quoted_value() adds quotes even without a control character, and then leaves the apostrophe
  // inside unescaped.
  EXPECT_EQ("'it's'", quoted_value("it's"));
  EXPECT_EQ("'a\\nb'", quoted_value("a\nb"));
  EXPECT_EQ("listening on 'a\\nb:1'", listen_subject("a\nb:1"));
}

TEST(RecordTexts, ProgressShowsCountsSizeRateTimeAndDrops) {
  Progress progress;
  progress.datagrams = 1;
  // One byte over 1.5 MiB, which must still read 1.50.
  progress.bytes = (std::uint64_t{3} << 20) / 2 + 1;
  progress.per_second = 166;
  // 11229 seconds: 3 hours, with minutes and seconds padded to 07 and 09.
  progress.elapsed = std::chrono::seconds(3 * 3600 + 7 * 60 + 9);
  EXPECT_EQ("\rquarlo-capture-record: 1 datagram, 1.50 MiB, 166/s, 3:07:09, 0 dropped",
            progress_text(progress));
  progress.datagrams = 2;
  // 10000 bytes are about 0.0095 MiB, so 0.00 shows that the size is rounded down; rounding to the
  // nearest would give 0.01.
  progress.bytes = 10'000;
  progress.elapsed = std::chrono::seconds(61);
  progress.kernel_drops = 4;
  progress.forwarding = true;
  progress.forwards_failed = 5;
  EXPECT_EQ(
      "\rquarlo-capture-record: 2 datagrams, 0.00 MiB, 166/s, 0:01:01, 4 dropped, 5 forwards "
      "failed",
      progress_text(progress));
}

}  // namespace
}  // namespace qps::record
