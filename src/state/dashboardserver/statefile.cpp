/*
 * Keeps a running server's record on disk as JSON and reads it back for other processes. The
 * general functions take a StateFile, which supplies the folder, the prefix of error messages and
 * the not-found error; the short forms at the end bind them to the dashboard's own. Saving goes
 * through EncodeState, and loading accepts what that writes, checking each known member's type and
 * then the version. No state is held in memory between calls.
 */
#include "state/dashboardserver/statefile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"

namespace zv::dashboardserver {
namespace {

std::string StatePath(const StateFile& f, const std::string& home) {
  return home + "/" + std::string(f.Dir) + "/state.json";
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrStateNotFound, "dashboardserver: state not found")

const StateFile& DashboardStateFile() {
  // Built on the first call, so it does not depend on the order in which static objects are set up
  // across source files. NotFound is a reference, so the error it names must live as long as this.
  static const StateFile f{"dashboard", "dashboardserver", ErrStateNotFound()};
  return f;
}

std::string EncodeState(const DaemonState& s) {
  json::Object o;
  o.Set("version", static_cast<long long>(s.Version));
  o.Set("pid", static_cast<long long>(s.PID));
  o.Set("port", static_cast<long long>(s.Port));
  o.Set("bind_addr", s.BindAddr);
  o.Set("started_at", timefmt::FormatRFC3339NanoUTC(s.StartedAt));
  if (s.RequestCount != 0) o.Set("request_count", static_cast<long long>(s.RequestCount));
  return json::Indented(json::Value(std::move(o)));
}

Error SaveStateFile(const StateFile& f, const std::string& home, const DaemonState& state) {
  const std::string dir = home + "/" + std::string(f.Dir);
  // The folder must exist before the file can be written into it; a failure here leaves any
  // earlier record untouched.
  if (Error e = fsutil::MkdirAll(dir, 0700)) return Errorf("{}: mkdir state dir: {}", f.Package, e);
  if (Error e = fsutil::WriteFileAtomicDurable(StatePath(f, home), EncodeState(state), 0600))
    return Errorf("{}: write state: {}", f.Package, e);
  return {};
}

Result<DaemonState> LoadStateFile(const StateFile& f, const std::string& home) {
  Result<std::optional<std::string>> raw = fsutil::ReadRegularIfPresent(StatePath(f, home));
  if (!raw.ok()) return Errorf("{}: read state: {}", f.Package, raw.error());
  if (!raw->has_value()) return f.NotFound;
  Result<json::Value> doc = json::Decode(**raw);
  if (!doc.ok()) return Errorf("{}: parse state: {}", f.Package, doc.error());
  if (!doc->is_object())
    return Errorf("{}: parse state: json: cannot unmarshal {} into the state record", f.Package,
                  json::TypeName(*doc));
  DaemonState s;
  // The struct starts at 1, which would let a record without a version pass. From 0, a missing or
  // null version ends as "unsupported state version 0 (want 1)".
  s.Version = 0;
  for (const auto& [key, value] : doc->as_object()) {
    // Names that differ only in case reach the same field, so "pid" followed by "PID" leaves the
    // value of the later one.
    std::string k = strutil::ToLower(key);
    auto integer = [&](int64_t* out) -> Error {
      // A null keeps the field's default, here and in text below. A number GetInt64 cannot deliver
      // is refused like a wrong type.
      if (value.is_null()) return {};
      if (!value.is_number() || !value.GetInt64(out))
        return Errorf("{}: parse state: json: cannot unmarshal {} into the {} member", f.Package,
                      json::TypeName(value), key);
      return {};
    };
    auto text = [&](std::string* out) -> Error {
      if (value.is_null()) return {};
      if (!value.is_string())
        return Errorf("{}: parse state: json: cannot unmarshal {} into the {} member", f.Package,
                      json::TypeName(value), key);
      *out = value.as_string();
      return {};
    };
    Error e;
    if (k == "version") e = integer(&s.Version);
    else if (k == "pid") e = integer(&s.PID);
    else if (k == "port") e = integer(&s.Port);
    else if (k == "request_count") e = integer(&s.RequestCount);
    else if (k == "bind_addr") e = text(&s.BindAddr);
    else if (k == "started_at") {
      std::string t;
      e = text(&t);
      // An empty or null time is accepted and leaves StartedAt at the clock's epoch; any other
      // text must parse as RFC 3339.
      if (!e && !t.empty()) {
        auto at = timefmt::ParseRFC3339(t);
        if (!at.ok()) e = Errorf("{}: parse state: {}", f.Package, at.error());
        else s.StartedAt = *at;
      }
    }
    if (e) return e;
  }
  // Checked after the loop because the version may stand anywhere in the object. A member of the
  // wrong type is therefore reported first.
  if (s.Version != 1)
    return Errorf("{}: unsupported state version {} (want {})", f.Package, s.Version, 1);
  return s;
}

Error RemoveStateFile(const StateFile& f, const std::string& home) {
  const std::string path = StatePath(f, home);
  // ENOENT counts as success, so removing twice, or after another process removed the file, is
  // harmless.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("{}: remove state: {}", f.Package, std::strerror(errno));
  return {};
}

std::string UptimeText(std::chrono::system_clock::time_point started) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started);
  // Adding 500 before the whole division rounds to the nearest second: 1499 ms gives 1999 / 1000 =
  // 1, and 1500 ms gives 2.
  return timefmt::FormatDuration(std::chrono::seconds((ms.count() + 500) / 1000));
}

std::string LocalStartText(std::chrono::system_clock::time_point started) {
  std::tm tm = timefmt::CalendarLocal(std::chrono::system_clock::to_time_t(started));
  char buf[32];
  // The text takes 19 characters and its terminator for a four-digit year, well within the 32
  // bytes.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Error SaveState(const std::string& home, const DaemonState& state) {
  return SaveStateFile(DashboardStateFile(), home, state);
}
Result<DaemonState> LoadState(const std::string& home) {
  return LoadStateFile(DashboardStateFile(), home);
}
Error RemoveState(const std::string& home) { return RemoveStateFile(DashboardStateFile(), home); }

}  // namespace zv::dashboardserver
