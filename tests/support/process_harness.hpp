#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace qps::testing {

// The path of the built tool that every ToolProcess starts.
std::string tool_binary();

// How to start the tool for a test.
struct Launch {
  std::vector<std::string> args;       // after argv[0]
  std::string binary = tool_binary();  // the program to start
  std::string argv0 = binary;
  std::string working_directory;  // empty: the test's own
  // "NAME=value" to set, or "NAME" alone to unset; the rest is inherited.
  std::vector<std::string> environment;
  bool stderr_on_terminal = false;  // a pseudo-terminal instead of a pipe
  bool stdout_on_terminal = false;  // the same for standard output
  // Signals the tool starts with ignored, as a shell starts a background
  // job with SIGINT ignored, or nohup with SIGHUP.
  std::vector<int> ignored_signals;
  bool stdin_closed = false;
  bool stdout_closed = false;
  bool stdout_reader_gone = false;  // a pipe whose read end is already closed
  std::string stdout_appends_to;    // a file opened to append, instead of the pipe
  // A descriptor of the test's own (a file at an offset, a pipe made
  // non-blocking), as standard output instead of the pipe; the test keeps
  // it, and its file description is shared with the tool.
  int stdout_descriptor = -1;
  std::optional<rlim_t> max_open_files;
  // RLIMIT_FSIZE with SIGXFSZ ignored: writes past it fail with EFBIG, as
  // on a full disk.
  std::optional<rlim_t> max_file_size;
};

// A launch of `binary`, named so in argv[0] too, with `args`.
Launch launch_of(std::string binary, std::vector<std::string> args);

// How a process ended.
struct Ending {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
};

// The tool running as a child process with its stdout and stderr captured.
// Killed and reaped on destruction if still running.
class ToolProcess {
 public:
  explicit ToolProcess(const Launch& launch);
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess();

  pid_t pid() const { return pid_; }

  // The next line of standard output without its "\n", or nullopt when the
  // stream ended or `timeout` passed first.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  // Stops reading standard output: the tool's next write meets a gone reader.
  void close_stdout() { stdout_.reset(); }

  // Waits up to `timeout` for the process to end; kills it if it has not.
  // Everything it wrote is collected.
  Ending wait(std::chrono::milliseconds timeout);
  void send_signal(int signal);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Descriptors the process holds open, from /proc.
  int open_descriptor_count() const;
  // One look at the process's descriptors: how many it holds, and how many
  // of them are open on `file`.
  struct Descriptors {
    int total = -1;
    int on_file = 0;
  };
  Descriptors open_descriptors(const std::filesystem::path& file) const;

 private:
  // Moves what is ready on stdout and stderr into out_ and err_, waiting up
  // to `timeout` for something to arrive.
  void collect(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<Ending> ending_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string out_;
  std::string err_;
  std::size_t out_consumed_ = 0;
};

// The state letter /proc shows for process `pid`: 'R' or 'S' while it
// runs, 'T' when stopped, 'Z' once it has ended and waits to be collected;
// '?' when there is none.
char process_state(pid_t pid);

// Starts the tool, waits for it to end (killing it after `timeout`) and
// returns how it ended with everything it wrote.
struct Finished {
  Ending ending;
  std::string out;
  std::string err;
};
Finished run_tool(const Launch& launch,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qps::testing
