// Uninstall of a kit by the per-kit install manifests that runtime
// adapters keep in their configuration folders.
//
// A manifest is outside input as far as this code is concerned: it is read
// only from the adapter's own manifest directory, every recorded path must
// lie inside a content root the adapter owns, and the climb over folders a
// removal left empty never goes above that root.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::kitinstall {

// Where an adapter puts kit content ("skill" directory or "agents_md" file).
struct ContentPath {
  std::string Adapter;
  std::string Kind;
  std::string Path;
};

// What the uninstall needs of an installable adapter.
class Installable {
 public:
  virtual ~Installable() = default;
  virtual std::string ID() const = 0;
  virtual std::vector<ContentPath> KitContentTargets() const = 0;
};

struct KitContent {
  std::string KitName;
};

struct UninstallAdapterResult {
  std::string ManifestPath;
  std::vector<std::string> RemovedPaths;
  std::vector<std::string> AppendPaths;
  std::vector<std::string> SkippedPaths;
  bool Skipped = false;
};

struct UninstallResult {
  bool DryRun = false;
  std::map<std::string, UninstallAdapterResult> PerAdapter;
};

// Called before each path is touched; an error stops the uninstall.
using Guard = std::function<Error(const std::string& path)>;

inline constexpr const char* kBeginMarker = "# ---- BEGIN ZOLVANE (do not edit) ----";
inline constexpr const char* kEndMarker = "# ---- END ZOLVANE ----";

// Visits the adapters in the given order. out holds every adapter visited,
// the failing one included, also after an error.
Error UninstallKitDetailed(const std::vector<const Installable*>& adapters, bool dryRun,
                           const Guard& guard, const KitContent& kit, UninstallResult* out);

// Exposed for tests. The manifest's file name (formerly `manifestFileName`),
// the folder of the first absolute target (formerly `resolveManifestDir`) and
// the cleaned absolute targets (formerly `ownedRoots`).
std::string ManifestFileName(const std::string& kit);
std::string ResolveManifestDir(const std::vector<ContentPath>& targets);
std::vector<std::string> OwnedRoots(const std::vector<ContentPath>& targets);
// The root at or below which path lies, or empty.
std::string OwningRoot(const std::vector<std::string>& roots, const std::string& path);
// Cuts the marked section out of the AGENTS.md at path; a missing file or
// section is no error (formerly `stripAgentsMDSection`).
Error StripAgentsMDSection(const std::string& path);

}  // namespace zv::kitinstall
