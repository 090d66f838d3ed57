#pragma once

#include <optional>
#include <string>

namespace qps::bench {

// The path of the executable `name` in the folders of PATH (the usual system
// folders when PATH is unset), as a shell would find it; none when absent.
std::optional<std::string> on_path(const std::string& name);

}  // namespace qps::bench
