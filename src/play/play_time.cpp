/*
 * Turns the time texts of the command line into nanosecond counts, and such counts back into text.
 * The parsers share small readers that take a position `at` by reference and move it past what
 * they accept; each form is taken only if the position ends up at the end of the text, so trailing
 * characters are refused. Dates are converted by arithmetic on day counts, while a bare time of
 * day goes through the C library, as it depends on the machine's zone. Seconds and nanoseconds are
 * joined in to_ns, which checks the range.
 */
#include "play/play_time.hpp"

#include <time.h>

#include <array>
#include <limits>

namespace qps::play {

namespace {

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t SECONDS_PER_DAY = 86'400;
constexpr std::size_t MAX_DECIMALS = 9;

// Reads digits at `at`: exactly `count` of them, or 1 or more when `count`
// is 0. Moves `at` past them.
std::optional<std::int64_t> digits(std::string_view text, std::size_t& at, std::size_t count = 0) {
  const std::size_t start = at;
  std::int64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' &&
         (count == 0 || at - start < count)) {
    // Checked before the multiplication, so that value * 10 plus a digit as high as 9 still fits.
    // A number of twenty nines is refused here.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  // Too few digits fail here, while surplus ones stay unread for the caller's next check to
  // refuse: with a count of 2, "2026" gives 20 and leaves `at` on the second 2.
  if (at == start || (count != 0 && at - start != count)) return std::nullopt;
  return value;
}

// "." and one to nine decimals at `at`, if there, as nanoseconds.
std::optional<std::int64_t> fraction(std::string_view text, std::size_t& at) {
  // No point at all is valid and means zero, with `at` unmoved; a point without a digit after it
  // fails further down.
  if (at == text.size() || text[at] != '.') return 0;
  ++at;
  const std::size_t start = at;
  std::int64_t ns = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (at - start == MAX_DECIMALS) return std::nullopt;
    ns = ns * 10 + (text[at] - '0');
    ++at;
  }
  if (at == start) return std::nullopt;
  // Scales to nine decimals: ".25" leaves 25 after two digits, and seven more factors of ten make
  // it 250,000,000 ns.
  for (std::size_t i = at - start; i < MAX_DECIMALS; ++i) ns *= 10;
  return ns;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at == text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March here, which puts the leap day at the very end of a year; January
  // and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Five months from March span 153 days, which gives the days before a month without a table.
  // 1970-01-01 counts as January of 1969: day 306 of its year, day 135,080 of era 4, and 4 *
  // 146,097 + 135,080 - 719,468 is 0.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Runs days_from_civil backwards, from the same March-based years and 400-year eras of 146,097
// days.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Leap days already passed are taken out before the division by 365, or the last day of a leap
  // year would fall into the next one. Day 135,080 gives 134,991 / 365, so year 369 of its era.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// `month` indexes the table, so it must be 1 to 12; rfc3339 checks that before it calls.
unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Seconds and nanoseconds as nanoseconds since the epoch, if they fit.
std::optional<std::int64_t> to_ns(std::int64_t seconds, std::int64_t ns) {
  // Dividing the limit instead of multiplying the seconds keeps the check itself from overflowing.
  // With ns at 0 the last second taken is 9,223,372,036, in the year 2262.
  if (seconds < 0 || seconds > (std::numeric_limits<std::int64_t>::max() - ns) / NS_PER_SECOND) {
    return std::nullopt;
  }
  return seconds * NS_PER_SECOND + ns;
}

// "HH:MM:SS[.frac]" at `at`: the seconds into a day and the nanoseconds.
struct TimeOfDay {
  std::int64_t seconds;
  std::int64_t ns;
};

std::optional<TimeOfDay> time_of_day(std::string_view text, std::size_t& at) {
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59 || !expect(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  // 60: a leap second, which the system's clock does not count.
  if (!second || *second > 60) return std::nullopt;
  const auto ns = fraction(text, at);
  if (!ns) return std::nullopt;
  // Second 60 is held at 59, so 23:59:60 gives 86,399 and the result stays within its day.
  return TimeOfDay{*hour * 3600 + *minute * 60 + std::min<std::int64_t>(*second, 59), *ns};
}

std::optional<std::int64_t> rfc3339(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  if (at == text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) {
    return std::nullopt;
  }
  ++at;
  const auto time = time_of_day(text, at);
  // A zone is required: a text that ends after its time is refused, not read as local time.
  if (!time || at == text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const bool behind = text[at] == '-';
    ++at;
    const auto hours = digits(text, at, 2);
    if (!hours || *hours > 23 || !expect(text, at, ':')) return std::nullopt;
    const auto minutes = digits(text, at, 2);
    if (!minutes || *minutes > 59) return std::nullopt;
    offset = (*hours * 3600 + *minutes * 60) * (behind ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // The offset says how far the written time is ahead of UTC, so it is subtracted: 21:00:00+01:00
  // is 75,600 - 3,600 = 72,000 s, or 20:00 UTC. The result may move into a neighbouring day, which
  // the sum absorbs.
  const std::int64_t seconds =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
          SECONDS_PER_DAY +
      time->seconds - offset;
  return to_ns(seconds, time->ns);
}

// The next local HH:MM:SS after `now_ns`: today's, or tomorrow's once
// today's has passed.
std::optional<std::int64_t> next_local(const TimeOfDay& time, std::int64_t now_ns) {
  const time_t now = static_cast<time_t>(now_ns / NS_PER_SECOND);
  tm today{};
  if (::localtime_r(&now, &today) == nullptr) return std::nullopt;
  for (int days_ahead = 0; days_ahead < 3; ++days_ahead) {
    tm wanted = today;
    // A day past the month's end is fine, as mktime carries it into the next month. Moving the
    // date instead of adding 86,400 s keeps the wall-clock time across a change of daylight
    // saving.
    wanted.tm_mday += days_ahead;
    wanted.tm_hour = static_cast<int>(time.seconds / 3600);
    wanted.tm_min = static_cast<int>(time.seconds / 60 % 60);
    wanted.tm_sec = static_cast<int>(time.seconds % 60);
    wanted.tm_isdst = -1;  // whatever daylight saving time says that day
    const time_t at = ::mktime(&wanted);
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    const auto ns = to_ns(static_cast<std::int64_t>(at), time.ns);
    // Strictly later, so a time equal to now waits for the next day. The decimals count:
    // 13:30:00.5 is still ahead at 13:30:00.
    if (ns && *ns > now_ns) return ns;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Nanoseconds> parse_offset(std::string_view text) {
  std::size_t at = 0;
  // Up to three fields; the last may have decimals.
  std::array<std::int64_t, 3> fields{};
  std::size_t count = 0;
  for (;;) {
    const auto field = digits(text, at);
    if (!field) return std::nullopt;
    fields[count++] = *field;
    if (at == text.size() || text[at] != ':') break;
    // A colon after the third field is refused before a fourth could be written past the array.
    if (count == fields.size()) return std::nullopt;
    ++at;
  }
  const auto ns = fraction(text, at);
  if (!ns || at != text.size()) return std::nullopt;
  std::int64_t seconds = fields[0];
  // Folds from the left: "1:02:03" runs through 1, 62 and 3723. The first field is not held below
  // 60, so "100:00" is 6000 s.
  for (std::size_t i = 1; i < count; ++i) {
    if (fields[i] > 59) return std::nullopt;
    if (seconds > std::numeric_limits<std::int64_t>::max() / 60) return std::nullopt;
    seconds = seconds * 60 + fields[i];
  }
  const auto total = to_ns(seconds, *ns);
  if (!total) return std::nullopt;
  return Nanoseconds(*total);
}

std::optional<std::int64_t> parse_wall_time(std::string_view text, std::int64_t now_ns) {
  if (text.starts_with('@')) {
    std::size_t at = 1;
    const auto seconds = digits(text, at);
    if (!seconds) return std::nullopt;
    const auto ns = fraction(text, at);
    if (!ns || at != text.size()) return std::nullopt;
    return to_ns(*seconds, *ns);
  }
  std::size_t at = 0;
  // A full date fails here at its third digit, where a colon is due, and rfc3339 then reads it
  // again from the start.
  if (const auto time = time_of_day(text, at); time && at == text.size()) {
    return next_local(*time, now_ns);
  }
  return rfc3339(text);
}

std::string offset_text(Nanoseconds offset) {
  const std::int64_t ms = offset.count() / 1'000'000;
  const std::int64_t seconds = ms / 1000;
  // Adding 1000 and dropping the leading 1 pads to three digits: 7 ms becomes 1007, then "007".
  // This needs an offset of zero or more; anything below a millisecond is cut off, not rounded.
  std::string millis = std::to_string(1000 + ms % 1000).substr(1);
  if (seconds < 60) return std::to_string(seconds) + "." + millis + " s";
  const auto two = [](std::int64_t value) { return std::to_string(100 + value).substr(1); };
  std::string text = seconds >= 3600 ? std::to_string(seconds / 3600) + ":" + two(seconds / 60 % 60)
                                     : std::to_string(seconds / 60);
  return text + ":" + two(seconds % 60) + "." + millis;
}

std::string span_text(Nanoseconds span) {
  // Cut, not rounded: 3.25 s is 32 tenths and shows as "3.2 s". Longer spans keep their two
  // largest units and drop the rest.
  const std::int64_t tenths = span.count() / 100'000'000;
  const std::int64_t seconds = tenths / 10;
  if (seconds < 60) return std::to_string(seconds) + "." + std::to_string(tenths % 10) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  if (seconds < SECONDS_PER_DAY) {
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  }
  const std::int64_t days = seconds / SECONDS_PER_DAY;
  return std::to_string(days) + (days == 1 ? " day " : " days ") +
         std::to_string(seconds / 3600 % 24) + " h";
}

std::string utc_text(std::int64_t ns_since_epoch) {
  const std::int64_t seconds = ns_since_epoch / NS_PER_SECOND;
  const std::int64_t micros = ns_since_epoch % NS_PER_SECOND / 1000;
  // 1,797,508,800 s splits into 20,804 days, which is 2026-12-17, and 43,200 s, which is 12:00:00.
  const Civil date = civil_from_days(seconds / SECONDS_PER_DAY);
  const std::int64_t of_day = seconds % SECONDS_PER_DAY;
  const auto padded = [](std::int64_t value, std::size_t width) {
    std::string text = std::to_string(value);
    return std::string(text.size() < width ? width - text.size() : 0, '0') + text;
  };
  return padded(date.year, 4) + "-" + padded(date.month, 2) + "-" + padded(date.day, 2) + " " +
         padded(of_day / 3600, 2) + ":" + padded(of_day / 60 % 60, 2) + ":" +
         padded(of_day % 60, 2) + "." + padded(micros, 6) + " UTC";
}

}  // namespace qps::play
