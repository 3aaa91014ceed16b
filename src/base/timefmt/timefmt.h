// Durations as text, in the form people type in flags and read in
// messages: "1h2m3.5s", "1.5s", "300ms", "0s".
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::timefmt {

// Reads a sequence of decimal numbers with units ("ns", "us", "ms", "s",
// "m", "h"), optionally signed: "1h2m3.5s", "300ms", "-1.5h"; "0" alone needs
// no unit. Failures: "invalid duration ...", "missing unit in duration ...",
// "unknown unit ... in duration ...".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest such text: "0s", "1.5s", "1m30s", "1h0m0s", "300ms".
std::string FormatDuration(std::chrono::nanoseconds d);

// The instant in UTC as RFC 3339 with up to nine fractional digits, trailing
// zeros dropped: "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05Z".
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);
// Whether text is an RFC 3339 time: "YYYY-MM-DDTHH:MM:SS", an optional "."
// and digits, then "Z" or an offset "+HH:MM" / "-HH:MM", with the fields in
// their ranges.
bool IsRFC3339(std::string_view text);

// The calendar fields of t in UTC and in the machine's time zone. The
// thread-safe C calls behind them are spelled differently on Windows.
std::tm CalendarUTC(std::time_t t);
std::tm CalendarLocal(std::time_t t);

}  // namespace zv::timefmt
