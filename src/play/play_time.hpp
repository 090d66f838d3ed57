#pragma once

// The times the player's command line takes and its messages show: offsets
// into the capture (--from, --to) and a wall-clock time to start at (--at).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qps::play {

using Nanoseconds = std::chrono::nanoseconds;

// An offset for --from and --to: seconds ("90", "2.5"), or "M:SS" or
// "H:MM:SS", each with up to nine decimals ("1:02:03.25"); minutes and
// seconds after the first field below 60. Nullopt for anything else.
std::optional<Nanoseconds> parse_offset(std::string_view text);

// A wall-clock time for --at, in nanoseconds since the epoch: "HH:MM:SS"
// with up to nine decimals, local time, its next occurrence after `now_ns`;
// an RFC 3339 time ("2026-12-17T20:00:00Z", "2026-12-17 21:00:00.5+01:00");
// or "@SECONDS" since the epoch, with decimals. Nullopt for anything else,
// and for a time the clock cannot reach (before the epoch, past 2262).
std::optional<std::int64_t> parse_wall_time(std::string_view text, std::int64_t now_ns);

// "42.300 s" up to a minute, "1:02:03.250" beyond: an offset as messages
// show it, to the millisecond.
std::string offset_text(Nanoseconds offset);

// "3.2 s", "12 min 5 s", "2 h 40 min", "3 days 2 h": how long, roughly, as
// a past time is told.
std::string span_text(Nanoseconds span);

// "2026-12-17 22:40:00.000041 UTC": a wall-clock time to the microsecond.
std::string utc_text(std::int64_t ns_since_epoch);

}  // namespace qps::play
