// The first step of a generic migration: list the folders content could be
// migrated from (the Claude Code home, the legacy product's home, the same
// two inside the current project, this product's home, and folders the
// caller names), each probed for existence, an ownership manifest, its file
// count, size and last change. Reads only.
//
// Homes come from the environment layer (the product home and the runtime
// row's home), so the same overrides that move them for every other command
// move them here. A walk stops after 50,001 counted entries, so a huge tree
// costs a bounded probe. Also holds the file digest every later step uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::migrate {

inline constexpr std::string_view kKindGlobal = "qm-global";
inline constexpr std::string_view kKindLegacy = "qm-legacy";
inline constexpr std::string_view kKindProject = "qm-project";
inline constexpr std::string_view kKindExisting = "zv-existing";

// More entries than this stop a probe's walk.
inline constexpr int64_t kProbeFileCap = 50000;

struct Candidate {
  std::string ID;
  std::string Kind;
  std::string Path;
  bool Exists = false;
  bool ManifestPresent = false;
  int64_t FileCount = 0;
  int64_t SizeBytes = 0;
  std::string LastModifiedAt;  // RFC 3339 UTC seconds; empty when missing
  std::string ProjectName;
};

struct HostInfo {
  std::string ZolvaneHome;
  std::string DefaultProjectDir;
};

struct Discovery {
  std::vector<Candidate> Candidates;
  HostInfo Host;
  int SchemaVersion = 1;
};

struct DiscoverOpts {
  std::vector<std::string> Paths;  // further folders, absolute
};

// The fixed sources and then the named ones, duplicates dropped. Fails on
// an unresolvable home or working folder, a cancelled context, or a named
// folder that fails ValidatePath ("migrate: custom path[j] \"p\": ...").
Result<Discovery> Discover(const ctx::Context& ctx, const DiscoverOpts& opts);
// One folder's candidate; never fails.
Candidate ProbeCandidate(const std::string& id, std::string_view kind, const std::string& path);

// SHA-256 of the file's bytes (links followed) in lower-case hex; empty
// when it cannot be opened or read to the end, or is not a regular file.
std::string Sha256File(const std::string& path);

json::Value DiscoveryJSON(const Discovery& d);

}  // namespace zv::migrate
