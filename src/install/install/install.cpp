/*
 * Turns points in time into RFC 3339 text and back, stores them in a small JSON ownership marker,
 * and uses that marker to sort a target directory into fresh, owned or foreign. Reading runs from
 * the file through the JSON decoder and DecodeMarker to Timestamp::Parse, so a bad date makes the
 * whole marker fail to parse. Writing takes two steps: EncodeMarker builds the text and
 * WriteMarkerBytes puts it on disk. ClassifyTarget sits on top of ReadMarker and changes nothing
 * in the directory. No state is kept between calls.
 */
#include "install/install/install.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::install {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  return sys_days(year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)))
      .time_since_epoch()
      .count();
}

// Leaves *out untouched on failure, so callers must not use it then. Callers keep n at 9 or less,
// which keeps v within an int.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

Error ParseError(std::string_view text) {
  return Error::New(fmt::format("parsing time {}: not an RFC 3339 time", strutil::Quote(text)));
}

// Keys match in any letter case, and unknown keys are skipped. A null document or null value
// leaves the marker's defaults in place, so neither counts as an error.
Error DecodeMarker(const json::Value& doc, Marker* m) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error::New("json: cannot unmarshal into a marker: not an object");
  for (const auto& [key, value] : doc.as_object()) {
    std::string k = strutil::ToLower(key);
    if (value.is_null()) continue;
    if (k == "version") {
      if (!value.is_number() || !value.GetInt64(&m->Version))
        return Error::New("json: version must be an integer");
    } else if (k == "installed_at") {
      if (!value.is_string()) return Error::New("json: installed_at must be a string");
      ZV_ASSIGN_OR_RETURN(m->InstalledAt, Timestamp::Parse(value.as_string()));
    } else if (k == "kit_hash" || k == "install_id") {
      if (!value.is_string()) return Error::New(fmt::format("json: {} must be a string", k));
      (k == "kit_hash" ? m->KitHash : m->InstallID) = value.as_string();
    }
  }
  return {};
}

}  // namespace

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Timestamp ts;
  ts.unix_seconds = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but nanos must be 0 to 999999999. One nanosecond before the
  // epoch gives 0 seconds and rem -1, which becomes -1 seconds and 999999999 nanos.
  if (rem < 0) {
    rem += 1000000000;
    ts.unix_seconds -= 1;
  }
  ts.nanos = static_cast<int32_t>(rem);
  ts.offset_minutes = 0;
  return ts;
}

// The offset plays no part, because unix_seconds already counts from the epoch in UTC.
std::chrono::system_clock::time_point Timestamp::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

std::string Timestamp::Format() const {
  int64_t local = unix_seconds + int64_t{offset_minutes} * 60;
  // Rounds down for times before 1970 so that secs stays within 0 to 86399. With local -1, day is
  // -1 and secs is 86399, which prints as 1969-12-31T23:59:59.
  int64_t day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - day * 86400;
  year_month_day ymd{sys_days(days(day))};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                  secs / 60 % 60, secs % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005". The
    // trimming loop stops because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_minutes == 0) return out + "Z";
  // The sign is split off first so that -90 prints as "-01:30", not with a minus in both parts.
  int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

Result<Timestamp> Timestamp::Parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test must come before the indexed separators, since it keeps s[4] to s[16] in bounds.
  // Twenty characters is the shortest form, ending in "Z".
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se))
    return ParseError(s);
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                     std::chrono::day(static_cast<unsigned>(d))};
  // Impossible dates such as 2023-02-29 fail here, and so does a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return ParseError(s);
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    // Nine digits is the finest a nanosecond count can hold, and the largest value, 999999999,
    // still fits an int.
    if (n == 0 || n > 9) return ParseError(s);
    int v = 0;
    Digits(s, start, n, &v);
    // Scales a short fraction up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250000000.
    for (size_t k = n; k < 9; ++k) v *= 10;
    nanos = v;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59)
      return ParseError(s);
    // "+05:30" gives 330 and "-00:30" gives -30; applying the sign to the sum keeps it when the
    // hours are zero.
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return ParseError(s);
  }
  if (i != s.size()) return ParseError(s);
  Timestamp ts;
  // The written clock time is local, so the offset is subtracted to reach UTC:
  // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  ts.unix_seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                    h * 3600 + mi * 60 + se - int64_t{offset} * 60;
  ts.nanos = nanos;
  ts.offset_minutes = offset;
  return ts;
}

Result<std::optional<Marker>> ReadMarker(const std::string& dir) {
  auto data = fsutil::ReadFile(pathx::Join({dir, std::string(kMarkerName)}));
  if (!data.ok()) {
    // Only a missing file means "no marker"; any other read failure is returned as an error.
    if (fsutil::IsNotExist(data.error())) return std::optional<Marker>();
    return Errorf("install: read marker: {}", data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("install: parse marker: {}", doc.error());
  Marker m;
  if (Error e = DecodeMarker(*doc, &m)) return Errorf("install: parse marker: {}", e);
  return std::optional<Marker>(std::move(m));
}

Result<std::string> EncodeMarker(Marker marker) {
  // The marker is passed by value, so forcing the version does not alter the caller's copy.
  marker.Version = 1;
  json::Object o;
  o.Append("version", json::Value(marker.Version));
  o.Append("installed_at", json::Value(marker.InstalledAt.Format()));
  o.Append("kit_hash", json::Value(marker.KitHash));
  o.Append("install_id", json::Value(marker.InstallID));
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(json::Value(std::move(o)), opts);
}

Error WriteMarkerBytes(const std::string& dir, std::string_view bytes) {
  if (Error e = fsutil::WriteFileAtomic(pathx::Join({dir, std::string(kMarkerName)}), bytes, 0644))
    return Errorf("install: write marker: {}", e);
  return {};
}

Result<TargetKind> ClassifyTarget(const std::string& dir) {
  auto fi = fsutil::Stat(dir);
  if (!fi.ok()) {
    if (fsutil::IsNotExist(fi.error())) return TargetKind::TargetFresh;
    return Errorf("install: stat {}: {}", dir, fi.error());
  }
  if (!fi->IsDir())
    return Error::New(fmt::format("install: {} exists but is not a directory", dir));
  auto names = fsutil::ListDirNames(dir, {.read_op = "readdirent"});
  if (!names.ok()) return Errorf("install: readdir {}: {}", dir, names.error());
  const size_t others = std::count_if(names->begin(), names->end(),
                                      [](const std::string& n) { return n != ".zolvane"; });
  // The marker file itself counts as another entry, so a directory holding just the marker has
  // others = 1 and goes on to the marker check.
  if (others == 0) return TargetKind::TargetFresh;
  auto marker = ReadMarker(dir);
  // A marker that cannot be read or parsed makes the directory foreign and its error is dropped,
  // so a damaged marker never counts as ownership.
  if (marker.ok() && marker->has_value()) return TargetKind::TargetOwned;
  return TargetKind::TargetForeign;
}

}  // namespace zv::install
