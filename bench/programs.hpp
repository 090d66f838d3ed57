#pragma once

#include <sched.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qps::bench {

// The path of the executable `name` in the folders of PATH (the usual system
// folders when PATH is unset), as a shell would find it; none when absent.
std::optional<std::string> on_path(const std::string& name);

// Starts `argv` (a path first) with standard input and output on /dev/null
// and standard error to `errors_path`, on `cpus` when given. Returns its pid,
// or -1 when it could not be started.
pid_t start_quiet(const std::vector<std::string>& argv, const std::string& errors_path,
                  const cpu_set_t* cpus = nullptr);

}  // namespace qps::bench
