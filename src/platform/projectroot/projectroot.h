// Which directory is the project for a working directory, and whether that
// project's .zolvane/config.yaml may be trusted. Project configuration
// arrives with cloned repositories, so markers above the working directory
// only count from real folders owned by the user, and the walk never climbs
// into or above the user's home or into the product home.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::projectroot {

struct ProjectScope {
  std::string Root;
  std::string SkippedMarker;
  int64_t SkippedOwner = 0;
  bool SkippedOwnsCwd = false;
  bool SkippedOwnsRepository = false;
  std::string Start;
  std::string UntrustedConfig;
  int64_t UntrustedConfigOwner = 0;
  bool UntrustedConfigDir = false;
  bool UntrustedConfigOwnsCwd = false;

  // Root/.zolvane/config.yaml, or empty when there is no root or its
  // configuration is not trusted.
  std::string ConfigPath() const;
  // The start directory became the project only because nothing else was
  // found, while a passed-over marker belongs to the start's owner.
  bool StrayFallback() const;
};

// How the platform tells file owners. Without numeric owners (Windows) every
// owner is -1 and nothing is foreign.
struct Platform {
  bool numeric_owners = true;
  // Owning account of a path, not following a final link; -1 when unknown.
  std::function<int64_t(const std::string&)> owner;
  // Whether files of this account may steer the current user's commands.
  std::function<bool(int64_t)> trusted_owner;
};

// Linux: lstat owners; trusted are the effective user, root and the user
// that sudo runs as (SUDO_UID).
Platform HostPlatform();
// Windows rules: owners unknown.
Platform NoOwnersPlatform();

// One thing whose presence makes a folder a project: a path below the
// folder, and whether only a regular file counts (a link to one included).
struct Marker {
  std::string rel;
  bool regular_file = false;
};

// What marks a project for every lookup that does not name its own:
// .zolvane/config.yaml, .zolvane/ownership.json, .git. The nearest folder
// holding any of them wins; in one folder, the first in this order.
const std::vector<Marker>& ProjectMarkers();

struct MarkedRoot {
  std::string Root;                  // empty: none found
  std::vector<std::string> Skipped;  // markers passed over, nearest first
};

// The nearest folder at or above start (absolute and clean) that holds one
// of markers. Above start, a marker counts only inside real folders (not
// links) and only when no other account owns it; the walk never reaches the
// user's home or anything above it, nor the product home or a folder whose
// .zolvane is the product home (an empty home: no such stop).
MarkedRoot NearestMarkedRoot(const std::string& product_home, const std::string& user_home,
                             const std::string& start, const std::vector<Marker>& markers,
                             const Platform& platform = HostPlatform());

ProjectScope ProjectScopeFor(const std::string& product_home, const std::string& user_home,
                             const std::string& start, const Platform& platform = HostPlatform());

// The project folder a marker belongs to: the folder holding .zolvane for a
// marker inside it (config.yaml, ownership.json), else the folder holding
// .git.
std::string MarkerProjectDir(const std::string& marker);

struct ForeignOwner {
  std::string Path;
  int64_t Owner = -1;
  bool Foreign = false;
};
// The path a write at root would change (its config.yaml, or the folder it
// would be created in when config_missing) and whether another account owns it.
ForeignOwner ForeignOwnerOfRootWrite(const std::string& root, bool config_missing,
                                     const Platform& platform = HostPlatform());

}  // namespace zv::projectroot
