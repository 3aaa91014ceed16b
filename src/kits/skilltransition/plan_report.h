// The one report of every store-backed skill transition: a dry run's plan,
// an apply's result, or "nothing to change", as raw values. Its JSON form
// (kind "skills.<operation>") never holds a null list; report.h renders it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "kits/skilltransition/apply.h"

namespace zv::skilltransition {

struct VendraPlanPackage {
  std::string Identity, Version, ReleaseDigest, Trust, Exposure, Alias, Host, KeyID, ManifestDigest;
  std::vector<std::string> DeclaredScripts;
  bool Executable = false;  // projected files are never executable
  bool FromStore = false;
};

struct VendraPlanTarget {
  std::string Runtime, Root, RootIdentity, Alias, Action, ProjectionDigest;
  std::vector<std::string> Writes, Removes, Preserved;
  std::vector<std::string> warnings;  // merged into the report's warnings; NOLINT(readability-identifier-naming)
};

struct VendraPlanData {
  std::string Operation;
  std::string Scope;
  bool DryRun = false;
  bool Applied = false;
  bool Changed = false;
  std::string PlanDigest;
  std::string LockPath;
  uint64_t LockGeneration = 0;
  std::vector<VendraPlanPackage> Packages;
  std::vector<VendraPlanTarget> Targets;
  std::vector<std::string> Warnings;
  std::string Snapshot;

  json::Value ToValue() const;
};

// The report of a prepared or applied run. The driver passes dry run
// (true, false), nothing to change (false, false), activated (false, true).
VendraPlanData NewVendraPlanData(std::string_view operation, const VendraApply& apply, bool dryRun,
                                 bool applied);

}  // namespace zv::skilltransition
