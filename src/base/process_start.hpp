#pragma once

namespace qps {

// Gives the standard streams 0 to 2 a descriptor each ("/dev/null" for any
// that is closed, aborting if that fails) and ignores SIGPIPE, so that a
// write to a gone reader fails with "Broken pipe" instead of killing us.
void prepare_process();

}  // namespace qps
