/*
 * Climbs from a working directory, tests each folder for project markers, then judges whether the
 * chosen folder's configuration may be used. ProjectScopeFor drives the sequence: it makes the
 * start absolute, has NearestMarkedRoot climb through WalkUp with Walker as the boundary, passes
 * the result to CheckConfigTrust, and lets SelectSkipped pick which passed-over marker to report.
 * Owners reach the code through the Platform callbacks, and -1 stands for an unknown owner
 * throughout. Start has to be filled in before the last two steps, because both compare owners
 * against it.
 */
#include "platform/projectroot/projectroot.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/pathx/pathx.h"
#include "platform/env/env.h"
#include "platform/fsutil/links.h"
#include "platform/projectroot/repository.h"

namespace zv::projectroot {
namespace {

constexpr std::string_view kMarkerDir = ".zolvane";
constexpr std::string_view kConfigName = "config.yaml";
constexpr std::string_view kManifestName = "ownership.json";

// Uses lstat, so a dangling link still counts as present. Any failure, a denied lookup included,
// reads as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A regular file, or a link to one.
bool IsRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder that is not itself a link.
bool IsRealDir(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

std::string Absolute(const std::string& cleaned) {
  if (pathx::IsAbs(cleaned)) return cleaned;
  char buf[PATH_MAX];
  // A failed getcwd leaves the path relative instead of ending the lookup.
  if (::getcwd(buf, sizeof buf) == nullptr) return cleaned;
  return pathx::Join({buf, cleaned});
}

// Links resolved; the cleaned path when resolution fails.
std::string Resolve(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it is freed once copied.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return pathx::Clean(p);
  std::string out(r);
  ::free(r);
  return out;
}

// target lies inside or at base.
bool InsideOrAt(const std::string& base, const std::string& target) {
  auto rel = pathx::Rel(base, target);
  if (!rel.ok()) return false;
  const std::string& r = rel.value();
  // A relative path that climbs means target is outside: from /a/b, /a/c gives "../c" and is
  // refused, while /a/b/c gives "c" and passes. The separator is part of the prefix test so that a
  // child named "..x" still counts as inside.
  return !(r == ".." || r.rfind("../", 0) == 0 || r.rfind("..\\", 0) == 0 || pathx::IsAbs(r));
}

int64_t OwnerOf(const Platform& pf, const std::string& p) {
  if (!pf.numeric_owners || !pf.owner) return -1;
  return pf.owner(p);
}

bool Owns(const Platform& pf, int64_t owner, const std::string& p) {
  // An unknown owner matches nothing, so two paths whose owners are both -1 are not taken to share
  // an account.
  if (!pf.numeric_owners || owner < 0) return false;
  return OwnerOf(pf, p) == owner;
}

// A known owner that the platform does not trust.
bool Foreign(const Platform& pf, int64_t owner) {
  // An unknown owner is not foreign, and neither is any owner when the platform supplies no
  // trusted_owner.
  return pf.numeric_owners && owner >= 0 && pf.trusted_owner && !pf.trusted_owner(owner);
}

struct Walker {
  const std::string& product_home;
  const std::string& user_home;
  const Platform& pf;

  // True when the walk must not look in d. An empty home switches off its own test.
  bool Stop(const std::string& d) const {
    if (!product_home.empty()) {
      if (fsutil::SamePath(pathx::Join({d, kMarkerDir}), product_home)) return true;
      // Both sides are resolved so that a linked spelling of the product home is recognised too.
      if (InsideOrAt(Resolve(product_home), Resolve(d))) return true;
    }
    // The arguments are the other way round from the product home test: this asks whether the home
    // lies in d. With a home of /home/u, both /home/u and /home stop the walk, while /home/u/src
    // does not.
    if (!user_home.empty() && InsideOrAt(Resolve(d), Resolve(user_home))) return true;
    return false;
  }
};

// A marker inside .zolvane (config.yaml, ownership.json) rather than .git.
bool InsideMarkerDir(const std::string& marker) {
  const std::string base = pathx::Base(marker);
  return base == kConfigName || base == kManifestName;
}

int64_t SkippedOwner(const Platform& pf, const std::string& marker) {
  // When .zolvane is a link or not a folder, the marker's path leads somewhere else, so its owner
  // is reported as unknown.
  if (InsideMarkerDir(marker) && !IsRealDir(pathx::Dir(marker))) return -1;
  return OwnerOf(pf, marker);
}

// Chooses one marker to report, in order of preference: one whose owner also owns the start, then
// one whose owner also owns the marker's project folder, then simply the first. The list is
// nearest first, so the nearer marker wins within each pass.
void SelectSkipped(ProjectScope& s, const std::vector<std::string>& skipped, const Platform& pf) {
  if (skipped.empty()) return;
  std::vector<int64_t> owners;
  owners.reserve(skipped.size());
  for (const auto& m : skipped) owners.push_back(SkippedOwner(pf, m));
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (Owns(pf, owners[i], s.Start)) {
      s.SkippedMarker = skipped[i];
      s.SkippedOwner = owners[i];
      s.SkippedOwnsCwd = true;
      // Requiring an owner above 0 leaves out root and unknown owners, so a root-owned folder is
      // not reported as owning the repository.
      s.SkippedOwnsRepository = owners[i] > 0 && Owns(pf, owners[i], MarkerProjectDir(skipped[i]));
      return;
    }
  }
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (owners[i] > 0 && Owns(pf, owners[i], MarkerProjectDir(skipped[i]))) {
      s.SkippedMarker = skipped[i];
      s.SkippedOwner = owners[i];
      s.SkippedOwnsRepository = true;
      return;
    }
  }
  s.SkippedMarker = skipped[0];
  s.SkippedOwner = owners[0];
}

// Marks the root's configuration untrusted when its .zolvane is a link or not
// a folder (only checked above the start), or when another account owns the
// folder or the file.
void CheckConfigTrust(ProjectScope& s, const std::string& root, bool above_start,
                      const Platform& pf) {
  const std::string dir = pathx::Join({root, kMarkerDir});
  const std::string cfg = pathx::Join({dir, kConfigName});
  if (!Exists(dir)) return;
  if (!IsRealDir(dir)) {
    if (!above_start) return;
    s.UntrustedConfig = cfg;
    s.UntrustedConfigDir = true;
    return;
  }
  // The folder is tested as well as the file, since whoever owns the folder can replace what is in
  // it. A missing config.yaml is skipped, but a foreign folder alone is enough to mark the
  // configuration.
  for (const std::string& p : {dir, cfg}) {
    if (!Exists(p)) continue;
    int64_t owner = OwnerOf(pf, p);
    if (Foreign(pf, owner)) {
      // Records the file's path even when the folder was the foreign one, because ConfigPath
      // treats a non-empty value as the sign of distrust.
      s.UntrustedConfig = cfg;
      s.UntrustedConfigOwner = owner;
      s.UntrustedConfigOwnsCwd = Owns(pf, owner, s.Start);
      return;
    }
  }
}

}  // namespace

// Builds the path without looking at the disk, so a root found through .git alone yields a path
// whose file may not exist.
std::string ProjectScope::ConfigPath() const {
  if (Root.empty() || !UntrustedConfig.empty()) return "";
  return pathx::Join({Root, kMarkerDir, kConfigName});
}

bool ProjectScope::StrayFallback() const {
  // Markers in the start folder itself are never passed over, so a skipped marker together with
  // Root equal to Start means the walk went higher and found nothing it could accept.
  return SkippedOwnsCwd && !Root.empty() && Root == Start;
}

std::string MarkerProjectDir(const std::string& marker) {
  if (InsideMarkerDir(marker)) return pathx::Dir(pathx::Dir(marker));
  return pathx::Dir(marker);
}

Platform HostPlatform() {
  Platform pf;
  pf.numeric_owners = true;
  pf.owner = [](const std::string& p) -> int64_t {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_uid);
  };
  pf.trusted_owner = [](int64_t uid) {
    if (uid == 0 || uid == static_cast<int64_t>(::geteuid())) return true;
    const std::string sudo = env::Get("SUDO_UID");
    if (sudo.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(sudo.c_str(), &end, 10);
    // The whole value must parse as a number, so "1000x" grants no trust.
    return end != nullptr && *end == '\0' && v >= 0 && v == uid;
  };
  return pf;
}

Platform NoOwnersPlatform() {
  Platform pf;
  // OwnerOf tests this flag first and returns -1, so the unset callbacks are not called.
  pf.numeric_owners = false;
  return pf;
}

const std::vector<Marker>& ProjectMarkers() {
  static const std::vector<Marker> m{{".zolvane/config.yaml", false},
                                     {".zolvane/ownership.json", true},
                                     {".git", false}};
  return m;
}

MarkedRoot NearestMarkedRoot(const std::string& product_home, const std::string& user_home,
                             const std::string& start, const std::vector<Marker>& markers,
                             const Platform& pf) {
  MarkedRoot out;
  Walker w{product_home, user_home, pf};
  out.Root = WalkUp(start, [&](const std::string& d) {
    // The boundary is tested before the markers, so a marker in a stopped folder, even the start,
    // is neither found nor listed as skipped.
    if (w.Stop(d)) return Step::kStop;
    const bool above = d != start;
    for (const Marker& m : markers) {
      const std::string marker = pathx::Join({d, m.rel});
      if (m.regular_file ? !IsRegularFile(marker) : !Exists(marker)) continue;
      const std::string parent = pathx::Dir(marker);
      // For .git the parent is d itself, so only markers inside .zolvane need the real-folder
      // test.
      bool ok = !above || parent == d || IsRealDir(parent);
      // Another account's marker above the working directory does not make
      // its folder our project.
      if (ok && above && Foreign(pf, OwnerOf(pf, marker))) ok = false;
      if (ok) return Step::kFound;
      // The loop then goes on to the next marker of the same folder, so a folder can still win by
      // its .git after its config.yaml was passed over.
      out.Skipped.push_back(marker);
    }
    return Step::kUp;
  });
  return out;
}

ProjectScope ProjectScopeFor(const std::string& product_home, const std::string& user_home,
                             const std::string& start, const Platform& pf) {
  ProjectScope s;
  if (start.empty()) return s;
  // 0 is root's uid, so the fields must start at -1 to mean unknown.
  s.SkippedOwner = -1;
  s.UntrustedConfigOwner = -1;
  const std::string S = Absolute(pathx::Clean(start));
  s.Start = S;
  MarkedRoot found = NearestMarkedRoot(product_home, user_home, S, ProjectMarkers(), pf);
  if (!found.Root.empty()) {
    s.Root = found.Root;
    CheckConfigTrust(s, found.Root, found.Root != S, pf);
  } else if (!Walker{product_home, user_home, pf}.Stop(S)) {
    s.Root = S;
    CheckConfigTrust(s, S, false, pf);
  }
  SelectSkipped(s, found.Skipped, pf);
  return s;
}

ForeignOwner ForeignOwnerOfRootWrite(const std::string& root, bool config_missing,
                                     const Platform& pf) {
  ForeignOwner out;
  if (!pf.numeric_owners) return out;
  const std::string dir = pathx::Join({root, kMarkerDir});
  if (config_missing) {
    // Creating the file adds an entry to .zolvane, or to root when .zolvane has to be created
    // first, so that folder's owner is the one that matters.
    out.Path = Exists(dir) ? dir : root;
  } else {
    out.Path = pathx::Join({dir, kConfigName});
  }
  out.Owner = OwnerOf(pf, out.Path);
  out.Foreign = Foreign(pf, out.Owner);
  return out;
}

}  // namespace zv::projectroot
