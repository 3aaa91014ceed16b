// The package registries a sandboxed dependency install may reach, per
// dependency kind: the only endpoints its egress proxy lets through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::execbroker {

struct Registry {
  std::string Index;               // the URL handed to the installer
  std::vector<std::string> Hosts;  // "host:port", in order
};

// The registry of "python" or "node"; none for other kinds.
std::optional<Registry> RegistryFor(std::string_view kind);

// "dependencies <kind> from <lockfile> (hashes required, lifecycle scripts
// off), installed in the sandbox from <hosts>".
std::string DependencyLine(std::string_view kind, std::string_view lockfile);

}  // namespace zv::execbroker

// ---------------------------------------------------------------------------
// Dependency plans: what a sandboxed install would be handed, checked when a
// grant is planned and again at run time.

#include "base/errors/result.h"

namespace zv::execbroker {

class Snapshot;
struct Entrypoint;

inline constexpr std::string_view kCodeDependenciesInvalid = "exec.dependencies_invalid";

struct Requirement {
  std::string Name;     // as written
  std::string Extras;   // "[a,b]" as written, or ""
  std::string Version;  // as written
  std::vector<std::string> Hashes;  // "algorithm:hex", in order; never empty
  bool operator==(const Requirement&) const = default;
};

struct LogicalLine {
  int n = 0;  // zero-based number of its first physical line
  std::string text;
  bool operator==(const LogicalLine&) const = default;
};

struct DepsPlan {
  std::string Kind;
  std::string Lockfile;
  std::string LockSHA256;
  std::string PackageSHA256;
  int64_t Packages = 0;
  std::optional<std::string> reqs;  // python: the canonical requirements
  std::optional<std::string> pkg;   // node: the generated package document
  std::optional<std::string> lock;  // node: the generated lock document
  // The digest of the generated install inputs (the cache key's part).
  std::string InstallSHA256() const;
};

// No plan and no error for kind "none".
zv::Result<std::optional<DepsPlan>> PlanDependencies(const Snapshot& snap, const Entrypoint& ep);
// One file of the snapshot's package copy, at most max bytes.
zv::Result<std::string> ReadSnapshotFile(const Snapshot& snap, const std::string& path, size_t max);
zv::Result<std::vector<Requirement>> ParseRequirements(std::string_view data);
std::vector<LogicalLine> JoinRequirementLines(const std::vector<std::string>& lines);
std::string CanonicalRequirements(const std::vector<Requirement>& reqs);

}  // namespace zv::execbroker

// ---------------------------------------------------------------------------
// npm lockfiles: only a tree of registry tarballs, each pinned by version,
// URL and sha512, with every dependency resolving inside the lock. The
// installer is handed documents generated from the parsed tree, never the
// skill's own bytes, so nothing the reader does not understand reaches npm.

#include <map>
#include <set>

#include "base/json/json.h"

namespace zv::execbroker {

inline constexpr size_t kNodeLockMaxBytes = 16777216;
inline constexpr size_t kPackageJSONMaxBytes = 1048576;
inline constexpr size_t kNodeLockMaxPackages = 4096;

struct NodeLockEntry {
  std::vector<std::string> names;  // along the key path, outermost first
  std::string Name;
  std::string Version;
  std::string Resolved;
  std::string Integrity;
  std::set<std::string> Flags;  // the flag members that are true
  std::optional<std::vector<std::string>> OS;
  std::optional<std::vector<std::string>> CPU;
  // dependency kind -> name -> spec; every kind present, maybe empty
  std::map<std::string, std::map<std::string, std::string>> Deps;
  std::map<std::string, bool> PeerOptional;
};

struct NodeLockTree {
  std::map<std::string, NodeLockEntry> entries;  // "" is the root

  // The nearest-ancestor lookup of an installed node_modules tree: the entry
  // dep names when required from the entry with these names, and the number
  // of names its key shares with the requirer (depth); null when not found.
  const NodeLockEntry* resolve(const std::vector<std::string>& names, const std::string& dep,
                               size_t* depth) const;
  // The package document and the lock document npm ci installs from.
  zv::Result<std::pair<std::string, std::string>> InstallFiles(std::string_view packageJSON) const;
};

// A JSON object under the strict member walk (depth, repeats without case).
zv::Result<json::Object> JsonObject(std::string_view data);
zv::Result<NodeLockTree> ParseNodeLock(std::string_view data, std::string_view index);
std::optional<std::vector<std::string>> SplitNodeKey(std::string_view key);
zv::Result<NodeLockEntry> DecodeNodeLockEntry(const json::Value& raw, bool root);
std::string ExpectedTarball(std::string_view index, std::string_view name, std::string_view version);
Status CheckSri(std::string_view integrity);

}  // namespace zv::execbroker
