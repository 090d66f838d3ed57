/*
 * Looks a program up in the PATH folders, and forks a child that redirects its standard streams
 * before it becomes the given program.
 */
#include "programs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/unique_fd.hpp"

namespace qps::bench {

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry means the current folder: PATH ":/bin" tries "./name" first.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

pid_t start_quiet(const std::vector<std::string>& argv, const std::string& errors_path,
                  const cpu_set_t* cpus) {
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  // The descriptors close at exec, but the copies dup2 makes do not carry O_CLOEXEC, so the
  // program keeps its three streams.
  const UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const UniqueFd errors(
      ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!nothing.valid() || !errors.valid()) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (cpus != nullptr) ::sched_setaffinity(0, sizeof *cpus, cpus);
    ::dup2(nothing.get(), STDIN_FILENO);
    ::dup2(nothing.get(), STDOUT_FILENO);
    ::dup2(errors.get(), STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  // A failed fork gives -1 here, but a failed execv shows only later, as exit status 127 when the
  // caller waits for the pid.
  return pid;
}

}  // namespace qps::bench
