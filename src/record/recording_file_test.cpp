/*
 * Drives RecordingFile against real files in a temporary folder and checks what is on the disk
 * afterwards: sizes, allocated blocks and the records read back. Time is mostly handed in rather
 * than waited for, as intervals added to one start time and passed to tick(), so due writes and
 * syncs are tested without sleeping. The reservation test alone runs in real time, because the
 * sync thread reserves blocks while data is being written. Write failures are provoked by lowering
 * the file-size limit of the whole process, which a scoped guard puts back.
 */
#include "record/recording_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/folder.hpp"
#include "base/unique_fd.hpp"
#include "format/capture_format.hpp"
#include "support/expected_datagrams.hpp"
#include "support/temp_dir.hpp"

namespace qps::record {
namespace {

namespace fs = std::filesystem;
using Clock = RecordingFile::Clock;
using testing::read_file;

// A datagram from 198.18.0.1:40000 to 198.18.0.2:9763.
output::UdpDatagram datagram_of(const std::string& payload) {
  // The payload is a view of the caller's string, not a copy, so that string must outlive the use
  // of the datagram; the tests keep each one in a named variable.
  output::UdpDatagram datagram;
  datagram.addresses.source = {198, 18, 0, 1};
  datagram.addresses.destination = {198, 18, 0, 2};
  datagram.source_port = 40000;
  datagram.destination_port = 9763;
  datagram.payload = std::as_bytes(std::span(payload));
  return datagram;
}

// The line expected for datagram_of(payload); the addresses and ports here must stay the same as
// there.
std::string line_of(const std::string& payload) {
  return testing::datagram_line("198.18.0.1", "198.18.0.2", 40000, 9763, payload);
}

class RecordingFileTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initializer uses it.
  testing::TempDir folder_;
  fs::path path_ = folder_.path() / "show.pcap";
  Clock::time_point start_ = Clock::now();
};

TEST_F(RecordingFileTest, HeaderIsOnDiskAtOnceAndRecordsAfterTheWriteInterval) {
  auto file = RecordingFile::create(path_.string(), start_);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const std::string header = read_file(path_);
  ASSERT_EQ(FILE_HEADER_LEN, header.size());
  EXPECT_EQ(MAGIC_NANOSECONDS,
            load_le<std::uint32_t>(reinterpret_cast<const std::byte*>(header.data())));
  // The header was synced by create() and no record is buffered, so neither a write nor a sync is
  // due.
  EXPECT_EQ(Clock::time_point::max(), file->next_tick());

  // The second payload is the largest append() accepts, and both records together still stay below
  // the size at which append() writes out by itself.
  const std::string first = "first", second(MAX_REPLAY_PAYLOAD, 's');
  // The largest nanosecond part a second can have.
  ASSERT_TRUE(file->append({1700000000, 999999999}, datagram_of(first), start_));
  ASSERT_TRUE(file->append({1700000001, 0}, datagram_of(second), start_));
  EXPECT_EQ(start_ + RecordingFile::WRITE_INTERVAL, file->next_tick());
  // Not yet due: still buffered.
  ASSERT_TRUE(file->tick(start_ + RecordingFile::WRITE_INTERVAL / 2));
  EXPECT_EQ(FILE_HEADER_LEN, fs::file_size(path_));
  ASSERT_TRUE(file->tick(start_ + RecordingFile::WRITE_INTERVAL));
  EXPECT_EQ((std::vector<std::string>{line_of(first), line_of(second)}),
            testing::prepared_capture_lines(path_));
  // Then a sync is due, a second after the last.
  EXPECT_EQ(start_ + RecordingFile::SYNC_INTERVAL, file->next_tick());
  // Only asks the sync thread for a sync; the file counts as synced from then on, which empties
  // the schedule again.
  ASSERT_TRUE(file->tick(start_ + RecordingFile::SYNC_INTERVAL));
  EXPECT_EQ(Clock::time_point::max(), file->next_tick());

  // An empty payload still makes a record, and finish() must write it although no tick came.
  const std::string last;
  ASSERT_TRUE(file->append({1700000002, 0}, datagram_of(last), start_));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ((std::vector<std::string>{line_of(first), line_of(second), line_of(last)}),
            testing::prepared_capture_lines(path_));
}

TEST_F(RecordingFileTest, NeverReplacesOrFollowsWhatIsThere) {
  const fs::path existing = folder_.write("existing.pcap", "keep");
  // The link dangles: a check that followed it would find nothing there, and a plain create would
  // make target.pcap through it.
  const fs::path link = folder_.path() / "link.pcap";
  fs::create_symlink(folder_.path() / "target.pcap", link);
  for (const fs::path& path : {existing, link}) {
    SCOPED_TRACE(path);
    auto file = RecordingFile::create(path.string(), start_);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(path.string() +
                  ": exists already; a recording never replaces or extends a file, so choose a "
                  "new name",
              file.error().display());
  }
  EXPECT_EQ("keep", read_file(existing));
  EXPECT_FALSE(fs::exists(folder_.path() / "target.pcap"));

  auto nowhere = RecordingFile::create((folder_.path() / "no" / "show.pcap").string(), start_);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(
      (folder_.path() / "no" / "show.pcap").string() + ": No such file or directory (os error 2)",
      nowhere.error().display());
}

// A file-size limit fails writes as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    // Past the limit the kernel sends SIGXFSZ, which by default ends the process; ignored, it lets
    // write() fail with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again in the destructor.
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

TEST_F(RecordingFileTest, AFullDiskLeavesWholeRecordsOnly) {
  const std::string payload(1000, 'p');
  constexpr std::size_t RECORD = RECORD_HEADER_LEN + HEADER_STRIP_LEN + 1000;
  // Room for the header, two records and part of a third.
  const FileSizeLimit limit(FILE_HEADER_LEN + 2 * RECORD + RECORD / 2);
  auto file = RecordingFile::create(path_.string(), start_);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // All five stay in the buffer, so the tick hands them to one write_out().
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file->append({}, datagram_of(payload), start_));
  auto written = file->tick(start_ + RecordingFile::WRITE_INTERVAL);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(path_.string() + ": File too large (os error 27)", written.error().display());
  // The first write() is cut short at two and a half records and the next fails with EFBIG.
  // whole_records() then counts two of them, and the file is cut back to the header plus those
  // two.
  EXPECT_EQ(FILE_HEADER_LEN + 2 * RECORD, fs::file_size(path_));
  EXPECT_EQ((std::vector<std::string>{line_of(payload), line_of(payload)}),
            testing::prepared_capture_lines(path_));
}

// A recording written fast gets blocks reserved past its end; they are
// given back when it ends, finished in order or dropped unfinished (as when
// a sync fails), so that the disk keeps no more than the file.
TEST_F(RecordingFileTest, BlocksReservedPastTheEndAreGivenBack) {
  const UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!on_disk(folder.get())) {
    GTEST_SKIP() << "the temporary folder is in memory, where nothing is reserved";
  }
  const std::string payload(MAX_REPLAY_PAYLOAD, 'r');
  // Returns the file's length and the bytes allocated to it, both from one stat() so that they can
  // be compared while the file grows. st_blocks counts units of 512 bytes whatever the file
  // system's block size.
  const auto held = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(0, ::stat(path.c_str(), &status));
    return std::pair<std::uint64_t, std::uint64_t>(
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::uint64_t>(status.st_blocks) * 512);
  };
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "dropped unfinished");
    const fs::path path = folder_.path() / (finished ? "finished.pcap" : "dropped.pcap");
    {
      auto file = RecordingFile::create(path.string(), start_);
      ASSERT_TRUE(file.has_value()) << file.error().display();
      // About 100 MiB a second: a rate that earns a reservation, and a
      // writer that does not outrun it; a file system that reserves nothing
      // shows it long before the cap.
      constexpr std::uint64_t CAP = std::uint64_t{256} << 20;
      // At that rate a round of 40 ms writes about 4 MiB, so the cap is reached after some 64
      // rounds, or under 3 seconds; the deadline matters only on a slower machine.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      bool reserved = false;
      while (!reserved && Clock::now() < deadline && held(path).first < CAP) {
        // No tick() is called here: append() writes out whenever the buffer is full, and that also
        // starts the write-behind on the sync thread.
        for (int i = 0; i < 64; ++i) {
          ASSERT_TRUE(file->append({}, datagram_of(payload), Clock::now()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        const auto [size, blocks] = held(path);
        reserved = blocks >= size + ReserveAhead::STEP;
      }
      // Otherwise the end of this block destroys the file unfinished, and the destructor has to
      // give the blocks back.
      if (finished) {
        ASSERT_TRUE(file->finish());
      }
      if (!reserved) {
        GTEST_SKIP() << "nothing reserved: a file system without reservations, or a machine "
                        "too slow to write 16 MiB a second";
      }
    }
    // Measured after the block above, when the file is gone in both cases and its sync thread has
    // stopped.
    const auto [size, blocks] = held(path);
    // Its own blocks and a few for their map.
    EXPECT_LE(blocks, size + std::uint64_t{64} * 1024) << size;
  }
}

TEST_F(RecordingFileTest, NoRoomForTheHeaderLeavesNoFile) {
  // One byte short of the header, so create() fails in its first write, before the file is given
  // its name.
  const FileSizeLimit limit(FILE_HEADER_LEN - 1);
  auto file = RecordingFile::create(path_.string(), start_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(path_.string() + ": File too large (os error 27)", file.error().display());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace qps::record
