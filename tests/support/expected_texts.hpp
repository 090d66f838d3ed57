#pragma once

#include <string_view>

namespace qps::testing {

// The long texts the tool prints, written out once for the unit tests of
// the command line and the tests of the built binary alike.

// `--help` for a program named "replayer".
inline constexpr std::string_view HELP_SCREEN =
    "quarlo-packet-send \n"
    "\n"
    "USAGE:\n"
    "    replayer [OPTIONS]\n"
    "\n"
    "FLAGS:\n"
    "        --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "OPTIONS:\n"
    "    -f, --file <FILE>    Packet file to read\n"
    "    -h, --host <HOST>    Host and port to send traffic to\n";

// `replayer --fil x` refused, for a pipe or a dumb terminal.
inline constexpr std::string_view MISTYPED_FILE_ERROR =
    "error: Found argument '--fil' which wasn't expected, or isn't valid in this context\n"
    "\tDid you mean --file?\n"
    "\n"
    "USAGE:\n"
    "    replayer --file <FILE>\n"
    "\n"
    "For more information try --help\n";

// The same refusal coloured, for a terminal.
inline constexpr std::string_view MISTYPED_FILE_ERROR_COLOURED =
    "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--fil\x1b[0m' which wasn't expected, or "
    "isn't valid in this context\n"
    "\tDid you mean \x1b[32m--\x1b[0m\x1b[32mfile\x1b[0m?\n"
    "\n"
    "USAGE:\n"
    "    replayer --file <FILE>\n"
    "\n"
    "For more information try \x1b[32m--help\x1b[0m\n";

}  // namespace qps::testing
