#pragma once

namespace qps::bench {

// What a child's ru_maxrss can never be below, in KiB: fork gives it a copy
// of this process's memory, and exec keeps the copy's peak.
long fork_floor_kib();

}  // namespace qps::bench
