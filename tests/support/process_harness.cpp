/*
 * Starts a program in a controlled environment, gathers its output and reports how it ended. The
 * constructor prepares pipes or pseudo-terminals, forks, and sets up signals, descriptors and
 * limits in the child before exec. From then on the parent polls two non-blocking descriptors and
 * appends what arrives to two buffers, from which lines are read. Waiting also drains the output,
 * reaps the child and stores the result for later calls. Other helpers look at a process through
 * /proc.
 */
#include "support/process_harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

extern char** environ;

namespace qps::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Starts from the runner's own variables. "NAME=value" sets or replaces one, "NAME=" leaves it
// empty, and a bare "NAME" removes it; a later change to the same name wins.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& change : changes) {
    const std::size_t equals = change.find('=');
    if (equals == std::string::npos) {
      variables.erase(change);
    } else {
      variables[change.substr(0, equals)] = change;
    }
  }
  std::vector<std::string> result;
  result.reserve(variables.size());
  for (auto& [name, text] : variables) result.push_back(text);
  return result;
}

// The pointers refer into `texts`, which must outlive them and stay unmodified. execve() needs the
// null at the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available from `fd` into `into`; resets `fd` at its end.
void drain(UniqueFd& fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t size = ::read(fd.get(), buffer, sizeof buffer);
    if (size > 0) {
      into.append(buffer, static_cast<std::size_t>(size));
      continue;
    }
    // EIO is how a pseudo-terminal's master reports that the slave closed.
    if (size == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
    return;
  }
}

}  // namespace

Launch launch_of(std::string binary, std::vector<std::string> args) {
  Launch launch;
  launch.argv0 = binary;
  launch.binary = std::move(binary);
  launch.args = std::move(args);
  return launch;
}

std::string tool_binary() { return QPS_BINARY; }

ToolProcess::ToolProcess(const Launch& launch) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // A pseudo-terminal in raw mode, which passes the bytes through unchanged.
  const auto open_terminal = [](int(&ends)[2]) {
    if (::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr) != 0) std::abort();
    termios mode{};
    ::tcgetattr(ends[1], &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(ends[1], TCSANOW, &mode);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  };
  if (launch.stdout_on_terminal) {
    open_terminal(out_pipe);
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  if (launch.stderr_on_terminal) {
    open_terminal(err_pipe);
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }

  // The argument and environment arrays are built before the fork because allocating memory in the
  // child is not async-signal-safe: another thread could have held the heap's lock at that moment.
  std::vector<std::string> argv_texts = {launch.argv0};
  argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_texts = child_environment(launch.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string binary = launch.binary;
  // With the reading end closed before the fork, no process holds it, so a write to the pipe meets
  // SIGPIPE or EPIPE.
  if (launch.stdout_reader_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // There is no O_CREAT, so the file must exist already. A relative path is resolved in the
  // runner's directory, before the child changes its own.
  const UniqueFd appended(
      launch.stdout_appends_to.empty()
          ? -1
          : ::open(launch.stdout_appends_to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!launch.stdout_appends_to.empty() && !appended.valid()) std::abort();

  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // What the test runner ignored or blocked (a background job ignores
    // SIGINT) would survive exec: the tool starts from the defaults.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // The calls for SIGKILL and SIGSTOP fail, as those cannot be changed, and the result is
    // ignored.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec. This must follow the reset to defaults, which
    // would otherwise undo it.
    for (const int signal : launch.ignored_signals) ::sigaction(signal, &ignore_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(launch.stdout_descriptor >= 0 ? launch.stdout_descriptor
           : appended.valid()            ? appended.get()
                                         : out_pipe[1],
           STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // The standard descriptors are closed only after the redirections, so that open() above cannot
    // be given one of their numbers by this step.
    if (launch.stdin_closed) ::close(STDIN_FILENO);
    if (launch.stdout_closed) ::close(STDOUT_FILENO);
    // Whatever the test runner left open is not the tool's to inherit.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    // The limits come after the redirections, so that a very low one cannot make the setup itself
    // fail.
    if (launch.max_open_files) {
      const rlimit limit{*launch.max_open_files, *launch.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (launch.max_file_size) {
      const rlimit limit{*launch.max_file_size, *launch.max_file_size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      // By default SIGXFSZ would kill the tool at the limit; when it is ignored, the write fails
      // with EFBIG instead.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, nullptr);
    }
    // Exit status 126 reports a failed change of directory, 127 a failed execve(). A relative
    // binary path is resolved in the new directory.
    if (!launch.working_directory.empty() && ::chdir(launch.working_directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has just closed its copies of the writing ends. If it kept one open, the end of the
  // output would never be seen and wait() would not finish.
  stdout_.reset(out_pipe[0]);
  stderr_.reset(err_pipe[0]);
  // drain() reads until nothing is left, which would block on a descriptor in blocking mode.
  set_nonblocking(stdout_.get());
  set_nonblocking(stderr_.get());
}

ToolProcess::~ToolProcess() {
  // A zero timeout kills a child that is still running and reaps it, so that no zombie remains.
  if (!ending_) wait(std::chrono::milliseconds(0));
}

void ToolProcess::collect(std::chrono::milliseconds timeout) {
  // poll() ignores an entry with a negative descriptor, so one stream can still be followed after
  // the other has ended.
  pollfd fds[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
  // A timeout and an interrupted poll both return without new data; the callers loop and check
  // their own deadlines.
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  if (stdout_.valid() && fds[0].revents != 0) drain(stdout_, out_);
  if (stderr_.valid() && fds[1].revents != 0) drain(stderr_, err_);
}

std::optional<std::string> ToolProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the deadline and the stream are checked, so lines already
    // collected are returned even after the output has ended. A last line without a line break is
    // not returned.
    const std::size_t end = out_.find('\n', out_consumed_);
    if (end != std::string::npos) {
      std::string line = out_.substr(out_consumed_, end - out_consumed_);
      out_consumed_ = end + 1;
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !stdout_.valid()) return std::nullopt;
    collect(left);
  }
}

void ToolProcess::send_signal(int signal) { ::kill(pid_, signal); }

Ending ToolProcess::wait(std::chrono::milliseconds timeout) {
  // The child has been reaped by then, so a second waitpid() could not report its status again.
  if (ending_) return *ending_;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // Draining while waiting keeps the child from blocking on a full pipe, which would stop it
    // from ever exiting.
    collect(std::chrono::milliseconds(5));
  }
  // The pipes hold whatever was written before the end.
  while (stdout_.valid() || stderr_.valid()) collect(std::chrono::milliseconds(100));
  Ending ending;
  // The status says either that the process exited or that a signal ended it, so at most one of
  // the two fields is set here.
  if (WIFEXITED(status)) ending.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
  ending_ = ending;
  return ending;
}

int ToolProcess::open_descriptor_count() const { return open_descriptors({}).total; }

ToolProcess::Descriptors ToolProcess::open_descriptors(const std::filesystem::path& file) const {
  struct stat wanted {};
  // With an empty path or a file that does not exist, the descriptors are still counted but none
  // is matched.
  const bool any_file = !file.empty() && ::stat(file.c_str(), &wanted) == 0;
  const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return {};
  Descriptors descriptors{0, 0};
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    ++descriptors.total;
    // stat follows the link to what the descriptor is open on.
    struct stat held {};
    // Device and inode together identify a file, so a match does not depend on the name it was
    // opened by.
    if (any_file && ::stat((path + "/" + entry->d_name).c_str(), &held) == 0 &&
        held.st_dev == wanted.st_dev && held.st_ino == wanted.st_ino) {
      ++descriptors.on_file;
    }
  }
  ::closedir(directory);
  return descriptors;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold anything; the state follows it.
  const std::size_t name_end = line.rfind(')');
  // In "12 (a) b) S 1" the last parenthesis is followed by a space and the state S. When the
  // process has no entry in /proc the line is empty and the answer is '?'.
  return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

Finished run_tool(const Launch& launch, std::chrono::milliseconds timeout) {
  ToolProcess process(launch);
  // The output is read after wait(), which returns once both streams have been drained to their
  // end.
  const Ending ending = process.wait(timeout);
  return {ending, process.out(), process.err()};
}

}  // namespace qps::testing
