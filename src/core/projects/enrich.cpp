/*
 * Turns a registry entry into display data by adding facts one step at a time: folder, tracker,
 * file list, then verification. Enrich returns early with what it has gathered so far, so the
 * order of the steps decides which fields are filled. UtcSeconds brings the registry's times into
 * one form, and DriftFingerprintOf condenses the paths that fail verification.
 */
#include "core/projects/enrich.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/timefmt/timefmt.h"
#include "core/projects/ownership.h"
#include "platform/digest/sha256.h"

namespace zv::projects {

std::string DriftFingerprintOf(std::vector<std::string> paths) {
  // Sorting the by-value copy makes the result independent of the caller's order. Duplicates are
  // kept and would change the hash.
  std::sort(paths.begin(), paths.end());
  digest::Sha256 h;
  for (size_t i = 0; i < paths.size(); ++i) {
    // NUL cannot occur in a path, so {a, bc} and {ab, c} hash differently. The explicit length is
    // needed because the literal alone would convert to an empty view.
    if (i > 0) h.Update(std::string_view("\0", 1));
    h.Update(paths[i]);
  }
  return h.HexDigest().substr(0, 12);
}

std::string UtcSeconds(const std::string& t) {
  using namespace std::chrono;
  // The fixed offsets below rely on this check: it ensures digits where num reads them and a zone
  // after the seconds at index 19.
  if (!timefmt::IsRFC3339(t)) return "0001-01-01T00:00:00Z";
  auto num = [&](size_t pos, size_t len) { return std::stoi(t.substr(pos, len)); };
  const sys_days day = year{num(0, 4)} / month(static_cast<unsigned>(num(5, 2))) /
                       std::chrono::day(static_cast<unsigned>(num(8, 2)));
  int64_t secs = duration_cast<seconds>(day.time_since_epoch()).count() + num(11, 2) * 3600 +
                 num(14, 2) * 60 + num(17, 2);
  size_t i = 19;
  // Steps over the fraction without using it, so times are cut to the second, not rounded.
  // Afterwards i stands on the zone character.
  if (t[i] == '.')
    while (++i < t.size() && t[i] >= '0' && t[i] <= '9') {
    }
  if (t[i] == '+' || t[i] == '-') {
    // The offset is removed to reach UTC: 2024-03-01T01:30:00+02:00 loses 7200 seconds and becomes
    // 2024-02-29T23:30:00Z.
    const int64_t off = num(i + 1, 2) * 3600 + num(i + 4, 2) * 60;
    secs += t[i] == '+' ? -off : off;
  }
  // Formatted from whole seconds: the clock's nanoseconds hold only the
  // years 1678-2262, and a registry may carry any year RFC 3339 allows.
  const sys_seconds at{seconds{secs}};
  // floor rounds towards the past, which keeps the time of day non-negative for dates before 1970.
  const sys_days d = floor<days>(at);
  const year_month_day ymd{d};
  const hh_mm_ss<seconds> tod{at - d};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

EnrichedProject Enrich(const ctx::Context& ctx, const projectregistry::Entry& entry) {
  EnrichedProject p;
  p.Name = entry.Name;
  p.Dir = entry.Dir;
  p.RegisteredAt = UtcSeconds(entry.RegisteredAt);
  p.UpdatedAt = UtcSeconds(entry.UpdatedAt);
  // Stays in place on each early return up to the file listing, so it covers an absent folder as
  // well as a tracker that cannot be opened or listed.
  p.ManifestStatus = "missing";
  struct stat st {};
  p.Exists = ::stat(entry.Dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!p.Exists) return p;
  auto tracker = Open(ctx, entry.Dir);
  if (!tracker.ok()) return p;
  auto files = tracker.value()->List(ctx);
  if (!files.ok()) return p;
  p.TrackedFiles = static_cast<int64_t>(files->size());
  auto results = tracker.value()->VerifyExcludingPrefixes(ctx, {});
  p.ManifestStatus = "ok";
  if (!results.ok()) return p;
  std::vector<std::string> drifted;
  for (const VerifyResult& r : *results)
    if (r.Status != "ok") drifted.push_back(r.RelPath);
  // Counted before the list is moved into the fingerprint below.
  p.UserModified = static_cast<int64_t>(drifted.size());
  if (!drifted.empty()) {
    p.ManifestStatus = "drift";
    p.DriftFingerprint = DriftFingerprintOf(std::move(drifted));
  }
  return p;
}

std::vector<ManifestFile> LoadManifestFiles(const ctx::Context& ctx, const std::string& dir) {
  std::vector<ManifestFile> out;
  auto tracker = Open(ctx, dir);
  if (!tracker.ok()) return out;
  auto files = tracker.value()->List(ctx);
  if (!files.ok()) return out;
  for (const ManifestEntry& e : *files) out.push_back({e.RelPath, e.SHA256, e.CreatedBy, e.InstalledAt});
  return out;
}

}  // namespace zv::projects
