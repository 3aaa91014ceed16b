/*
 * Finds the folders a migration could read from and measures each one without changing it.
 * Discover builds a fixed list from the user's home, the working directory and the runtime table,
 * appends the caller's custom paths, drops repeats by cleaned path, and hands each remaining path
 * to ProbeCandidate. A folder that is missing still yields a row, marked as not existing, so the
 * result shows what was looked for as well as what was found. DiscoveryJSON turns that result into
 * its output form.
 */
#include "state/migrate/discover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/pathx/pathx.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/walk.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

// A failed stat counts as no file, so an unreadable manifest looks the same as an absent one.
bool IsFileNotDir(const std::string& path) {
  auto info = fsutil::Stat(path);
  return info.ok() && !info->IsDir();
}

}  // namespace

// Returns an empty string for every failure: a file that cannot be opened, one that is not
// regular, or a digest that fails. Callers must not treat two empty results as equal content.
std::string Sha256File(const std::string& path) {
  // Non-blocking, so that a pipe met by a walk is not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  // The type is checked on the open descriptor, not the path, so the file examined is the one
  // hashed even if the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto d = digest::Sha256Fd(fd, path);
    if (d.ok()) out = std::move(d).value();
  }
  ::close(fd);
  return out;
}

Candidate ProbeCandidate(const std::string& id, std::string_view kind, const std::string& path) {
  Candidate c;
  c.ID = id;
  c.Kind = std::string(kind);
  c.Path = path;
  auto info = fsutil::Stat(path);
  // A path that is missing or is not a folder comes back with its id, kind and path filled in and
  // Exists false.
  if (!info.ok() || !info->IsDir()) return c;
  c.Exists = true;
  // Fractions of a second are dropped by rounding down, so a time ending in 12.9 seconds is
  // reported as 12.
  c.LastModifiedAt = timefmt::FormatRFC3339NanoUTC(
      std::chrono::floor<std::chrono::seconds>(info->mtime));
  c.ManifestPresent = IsFileNotDir(pathx::Join({path, "ownership.json"})) ||
                      IsFileNotDir(pathx::Join({path, ".zolvane", "ownership.json"}));
  fsutil::WalkOptions opts;
  opts.by_name = true;
  opts.skip_denied = true;
  opts.keep_partial = true;
  // The walk lists everything before the count is taken; stop entering
  // folders once the cap is passed so a huge tree is not read whole.
  int64_t seen = 0;
  opts.enter = [&seen](const fsutil::WalkEntry&) { return seen <= kProbeFileCap; };
  auto entries = fsutil::Walk(path, opts);
  // A failed walk still leaves a usable row: existence, time and manifest flag are already set,
  // and the counts stay zero.
  if (!entries.ok()) return c;
  for (const fsutil::WalkEntry& e : *entries) {
    if (e.IsDir()) continue;
    ++c.FileCount;
    ++seen;
    // Lstat measures a symbolic link itself rather than its target. An entry that can no longer be
    // examined adds no bytes but stays in the count.
    if (auto look = fsutil::Lstat(e.path); look.ok()) c.SizeBytes += look->size;
    // Tested after counting, so a large folder stops at kProbeFileCap + 1. That value means "more
    // than the cap", and SizeBytes then covers just the files counted so far.
    if (c.FileCount > kProbeFileCap) break;
  }
  return c;
}

Result<Discovery> Discover(const ctx::Context& ctx, const DiscoverOpts& opts) {
  const std::string home = env::UserHome();
  if (home.empty()) return Error::New("migrate: resolve home dir: $HOME is not set");
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return Errorf("migrate: resolve cwd: {}", fsutil::Errno(errno));
  const std::string cwd = buf;
  // The runtime the legacy product ran on: its home, and in the project the
  // same folder name its home has in the user's home.
  const runtimeinfo::Descriptor* host = nullptr;
  // The first flagged row wins; later ones are ignored.
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.legacy_product_host) {
      host = &row;
      break;
    }
  }
  const std::string project_folder = host != nullptr && !host->checkpoint.folder.empty()
                                         ? std::string(host->checkpoint.folder)
                                         : std::string(".claude");
  // Left empty when no row is flagged, which makes the loop below skip the global candidate.
  const std::string host_home = host != nullptr ? env::RuntimeHome(*host) : std::string();

  Discovery d;
  d.Host.ZolvaneHome = env::ProductHome();
  d.Host.DefaultProjectDir = cwd;
  struct Fixed {
    std::string id;
    std::string_view kind;
    std::string path;
  };
  // Order matters: when two entries name the same folder, the earlier id and kind are kept.
  const std::vector<Fixed> fixed = {
      {"qm-global", kKindGlobal, host_home},
      {"qm-legacy", kKindLegacy, pathx::Join({home, ".quillmere"})},
      {"qm-project-claude", kKindProject, pathx::Join({cwd, project_folder})},
      {"qm-project-quillmere", kKindProject, pathx::Join({cwd, ".quillmere"})},
      {"zv-existing", kKindExisting, d.Host.ZolvaneHome},
  };
  std::set<std::string> seen;
  for (const Fixed& f : fixed) {
    if (ctx.Done()) return ctx.Err();
    // Run from the home folder itself, qm-legacy and qm-project-quillmere are the same path; the
    // first is probed and the second is dropped, so its files are not reported twice.
    if (f.path.empty() || !seen.insert(pathx::Clean(f.path)).second) continue;
    d.Candidates.push_back(ProbeCandidate(f.id, f.kind, f.path));
  }
  for (size_t j = 0; j < opts.Paths.size(); ++j) {
    if (ctx.Done()) return ctx.Err();
    // One rejected custom path fails the whole discovery, and the error gives its index and quoted
    // text.
    auto resolved = ValidatePath("", opts.Paths[j]);
    if (!resolved.ok())
      return Errorf("migrate: custom path[{}] {}: {}", j, json::Encode(json::Value(opts.Paths[j])),
                    resolved.error());
    if (!seen.insert(pathx::Clean(*resolved)).second) continue;
    // The id uses the position in opts.Paths, not a running count. If the second of three paths
    // repeats the first, the ids are custom-0 and custom-2.
    d.Candidates.push_back(ProbeCandidate(fmt::format("custom-{}", j), kKindProject, *resolved));
  }
  return d;
}

json::Value DiscoveryJSON(const Discovery& d) {
  json::Array cands;
  for (const Candidate& c : d.Candidates) {
    cands.push_back(json::Value(json::Object{{"ID", c.ID},
                                             {"Kind", c.Kind},
                                             {"Path", c.Path},
                                             {"Exists", c.Exists},
                                             {"ManifestPresent", c.ManifestPresent},
                                             {"FileCount", static_cast<long long>(c.FileCount)},
                                             {"SizeBytes", static_cast<long long>(c.SizeBytes)},
                                             {"LastModifiedAt", c.LastModifiedAt},
                                             {"ProjectName", c.ProjectName}}));
  }
  // An empty list is written as a default json::Value rather than an empty array, so readers must
  // accept both forms.
  return json::Value(json::Object{
      {"Candidates", cands.empty() ? json::Value() : json::Value(std::move(cands))},
      {"HostInfo", json::Value(json::Object{{"ZolvaneHome", d.Host.ZolvaneHome},
                                            {"DefaultProjectDir", d.Host.DefaultProjectDir}})},
      {"SchemaVersion", d.SchemaVersion}});
}

}  // namespace zv::migrate
