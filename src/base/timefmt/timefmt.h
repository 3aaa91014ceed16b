// Durations as text, in the form people type in flags and read in
// messages: "1h2m3.5s", "1.5s", "300ms", "0s"; and points in time as RFC
// 3339 text, the one parser and formatter every stored or printed timestamp
// goes through.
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
// The same, except that the unset time (a default time_point) is written
// "0001-01-01T00:00:00Z", the zero time of the Go tools whose files these
// records share; ParseRFC3339 reads it back as unset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// An RFC 3339 date-time as written: "YYYY-MM-DDTHH:MM:SS", an optional "."
// and one or more digits (those past the ninth are dropped), then "Z" or an
// offset "+HH:MM" / "-HH:MM". "T" and "Z" may be lower case, as RFC 3339
// allows. Refused: a space for "T", missing seconds, a leap second (:60), a
// day the month does not have, an offset without its colon or out of range
// (hours 0-23, minutes 0-59), anything around the stamp.
struct RFC3339Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  int offset_minutes = 0;  // east of UTC

  // Seconds since the Unix epoch of the instant.
  int64_t UnixSeconds() const;
};
struct RFC3339Options {
  // Only upper-case "T" and "Z", the restriction RFC 3339 allows a format
  // that distinguishes case.
  bool upper_case_only = false;
};
// Fails with "parsing time "<text>" as "2006-01-02T15:04:05Z07:00": cannot
// parse".
Result<RFC3339Fields> ParseRFC3339Fields(std::string_view text, RFC3339Options opts = {});
// The instant; "0001-01-01T00:00:00Z" (any zero offset) is the unset time.
// Fails, besides, for a year whose instant the clock cannot hold in
// nanoseconds (outside 1678-2261).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text,
                                                           RFC3339Options opts = {});
// Whether text has the form of an RFC 3339 time: the grammar above with
// each field in its own range, looser than the parser in two ways (a leap
// second :60 and day 31 in any month pass), as a record's shape check.
bool IsRFC3339(std::string_view text);

// The calendar fields of t in UTC and in the machine's time zone. The
// thread-safe C calls behind them are spelled differently on Windows.
std::tm CalendarUTC(std::time_t t);
std::tm CalendarLocal(std::time_t t);
// The instant in the machine's time zone to the second, with its offset:
// "2026-01-02T04:04:05+01:00", and "Z" where the offset is zero.
std::string FormatRFC3339Local(std::time_t t);

}  // namespace zv::timefmt
