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
  std::string installSHA256() const;
};

// No plan and no error for kind "none".
zv::Result<std::optional<DepsPlan>> planDependencies(const Snapshot& snap, const Entrypoint& ep);
// One file of the snapshot's package copy, at most max bytes.
zv::Result<std::string> readSnapshotFile(const Snapshot& snap, const std::string& path, size_t max);
zv::Result<std::vector<Requirement>> parseRequirements(std::string_view data);
std::vector<LogicalLine> joinRequirementLines(const std::vector<std::string>& lines);
std::string canonicalRequirements(const std::vector<Requirement>& reqs);

}  // namespace zv::execbroker
