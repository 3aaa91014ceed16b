/*
 * Converts durations and instants between text and chrono values. A timestamp is parsed in two
 * stages: the text is split into checked calendar fields, which are then turned into seconds since
 * the epoch and joined with the nanoseconds. Formatting goes the other way, flooring to whole days
 * so that instants before 1970 keep a non-negative time of day. The shape check is a separate scan
 * with looser limits, so a text it accepts can still fail to parse.
 */
#include "base/timefmt/timefmt.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "base/strutil/strutil.h"

namespace zv::timefmt {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return Error::New(fmt::format("invalid duration {}", strutil::Quote(text)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so "-0" and "+0" also pass without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds, then check the range.
  long double total = 0;
  // Each pass consumes one number with its unit and adds it to the total: "1h30m" adds 3600e9 and
  // then 1800e9. Units may repeat or come in any order.
  while (!s.empty()) {
    size_t i = 0;
    // "2.5" ends with whole 2, frac 5 and scale 10, which makes 2 + 5/10.
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, "." alone does not.
    if (!digits) return invalid();
    // The unit runs to the next digit or point, so a sign inside the text becomes part of it:
    // "1h-5m" fails on the unit "h-".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty())
      return Error::New(fmt::format("missing unit in duration {}", strutil::Quote(text)));
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return Error::New(fmt::format("unknown unit {} in duration {}", strutil::Quote(unit),
                                    strutil::Quote(text)));
    total += (whole + frac / scale) * mult;
    // Checked after every unit and before the sign is applied, so one limit serves both
    // directions.
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // after the conversion to unsigned: -5 gives 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  auto frac = [](uint64_t x, int prec) {
    // x in units of 10^-prec; returns "whole[.digits]" without trailing zeros.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(x % 10);
      // Digits come off the low end, so printing starts at the first non-zero one. With x = 1500
      // and prec = 3 the two zeros are skipped, 5 is kept, and the remaining x gives "1.5".
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      x /= 10;
    }
    std::string out = std::to_string(x);
    if (!digits.empty()) out += "." + digits;
    return out;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = frac(u, 3) + "\xC2\xB5s";
    else
      out = frac(u, 6) + "ms";
  } else {
    // Only the seconds carry a fraction: 90.5 s splits into 1 minute and 30500000000 ns, giving
    // "1m30.5s". Smaller units stay even when zero, as in "1h0m0s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = frac(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so half a second before the epoch gives secs 0 and
  // frac -500000000. Borrowing a second makes that -1 and 500000000, which prints as 23:59:59.5 on
  // the day before.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const year_month_day ymd{floor<days>(sys_seconds{seconds{secs}})};
  // Seconds since midnight; the floored day keeps this within 0 to 86399 for negative times too.
  const int64_t tod = secs - duration_cast<seconds>(floor<days>(sys_seconds{seconds{secs}})
                                                        .time_since_epoch())
                                 .count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod / 3600,
                                tod / 60 % 60, tod % 60);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000 ns
    // becomes "005000000", then "005". The trimming loop stops because frac is not zero.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  // A default time_point equals the Unix epoch, so the real instant 1970-01-01T00:00:00Z is
  // written this way too.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339NanoUTC(t);
}

namespace {

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table directly.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

int64_t RFC3339Fields::UnixSeconds() const {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{unsigned(month)} /
                      std::chrono::day{unsigned(day)}};
  // The fields are local time, so an offset east of UTC is subtracted: 01:00 at +01:00 is midnight
  // UTC.
  return int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 + minute * 60 + second -
         int64_t{offset_minutes} * 60;
}

Result<RFC3339Fields> ParseRFC3339Fields(std::string_view s, RFC3339Options opts) {
  auto bad = [&] {
    return Error::New(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse",
                                  strutil::Quote(s)));
  };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  auto at = [&](size_t pos, char upper) {
    if (pos >= s.size()) return false;
    return s[pos] == upper || (!opts.upper_case_only && s[pos] == upper - 'A' + 'a');
  };
  RFC3339Fields f;
  // The length test must come before the direct s[...] reads. Twenty is the nineteen characters up
  // to the seconds plus at least one for the zone.
  if (!num(0, 4, &f.year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &f.month) ||
      s[7] != '-' || !num(8, 2, &f.day) || !at(10, 'T') || !num(11, 2, &f.hour) ||
      s[13] != ':' || !num(14, 2, &f.minute) || s[16] != ':' || !num(17, 2, &f.second))
    return bad();
  // The month is tested first because DaysInMonth relies on it.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > DaysInMonth(f.year, f.month) ||
      f.hour > 23 || f.minute > 59 || f.second > 59)
    return bad();
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but not stored, which also keeps nanos within an int.
      if (digits < 9) {
        f.nanos = f.nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; ++digits) f.nanos *= 10;
  }
  if (at(i, 'Z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59)
      return bad();
    // The sign covers hours and minutes together: "-05:30" is -330.
    f.offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  return f;
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s,
                                                           RFC3339Options opts) {
  using Time = std::chrono::system_clock::time_point;
  ZV_ASSIGN_OR_RETURN(RFC3339Fields f, ParseRFC3339Fields(s, opts));
  // Must precede the year check, which would refuse year 1.
  if (f.year == 1 && f.month == 1 && f.day == 1 && f.hour == 0 && f.minute == 0 &&
      f.second == 0 && f.nanos == 0 && f.offset_minutes == 0)
    return Time{};
  if (f.year < 1678 || f.year > 2261)
    return Error::New(fmt::format("parsing time {}: year out of range", strutil::Quote(s)));
  // Nanoseconds count forward from the whole second, before 1970 as well.
  return Time{} + std::chrono::duration_cast<Time::duration>(
                      std::chrono::seconds(f.UnixSeconds()) + std::chrono::nanoseconds(f.nanos));
}

bool IsRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int lo, int hi) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  auto at = [&](size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  // Both helpers check the length themselves, so a text of any size can be tested in this order.
  if (!num(0, 4, 0, 9999) || !at(4, '-') || !num(5, 2, 1, 12) || !at(7, '-') ||
      !num(8, 2, 1, 31) || !(at(10, 'T') || at(10, 't')) || !num(11, 2, 0, 23) || !at(13, ':') ||
      !num(14, 2, 0, 59) || !at(16, ':') || !num(17, 2, 0, 60))
    return false;
  size_t i = 19;
  if (at(i, '.')) {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (at(i, 'Z') || at(i, 'z')) return i + 1 == s.size();
  if (!(at(i, '+') || at(i, '-'))) return false;
  return num(i + 1, 2, 0, 23) && at(i + 3, ':') && num(i + 4, 2, 0, 59) && i + 6 == s.size();
}

std::tm CalendarUTC(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return tm;
}

std::tm CalendarLocal(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &t);
#else
  ::localtime_r(&t, &tm);
#endif
  return tm;
}

std::string FormatRFC3339Local(std::time_t t) {
  const std::tm tm = CalendarLocal(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives +hhmm; RFC 3339 wants +hh:mm, and Z for UTC.
  if (s.size() >= 5) {
    // The zone is the last five characters: "+0530" is cut into "+05" and "30" and joined with a
    // colon.
    std::string zone = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return s;
}

}  // namespace zv::timefmt
