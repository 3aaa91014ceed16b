// The install inventory: which kits are installed where, and how far each
// install receipt can be trusted. It walks the folders in which each runtime
// keeps one folder per installed kit, in one project and in the user's global
// locations, and never writes, locks or follows a link on its way to a kit
// folder.
//
// What the walk needs of the adapters (the runtimes registered, the install
// path resolvers, the receipt inspection) comes through InventoryServices,
// which the commands fill from the adapter registry.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors/result.h"

namespace zv::installtxn {

struct InstallRecord {
  std::string Kit;
  std::string Runtime;
  std::string Scope;         // "project" or "global"
  std::string DeliveryMode;  // "native" or "plugin"
  std::string Destination;
  std::string SourceVersion;
  std::string RegistryVersion;
  std::string Origin;
  std::string Channel;
  std::string ChannelSource;
  std::string RequiredCLIVersion;
  std::string EmittedByCLI;
  bool ReceiptRecorded = false;
  std::string Health;  // "ok", "modified", "incomplete" or "unknown"
  std::string LastEmit;
  bool IdentityTrusted = false;
  std::string Warning;
  bool operator==(const InstallRecord&) const = default;
};

using GlobalInstallKind = std::string;
inline constexpr const char* kGlobalInstallNative = "native";
inline constexpr const char* kGlobalInstallPlugin = "plugin";

struct GlobalKitInstall {
  std::string KitID;
  std::string Version;
  GlobalInstallKind Kind;
  std::string Target;
  std::string Location;
  bool operator==(const GlobalKitInstall&) const = default;
};

// The parts of an install receipt the inventory reads.
struct InventoryProvenance {
  std::string Origin;
  std::string RegistryVersion;
  std::string Channel;
  std::string RequiredCLIVersion;
  std::string EmittedByCLI;
  std::string Runtime;
  std::string Scope;
  std::string DeliveryMode;
};
struct InventoryLastEmit {
  std::string Result;
  std::string EmittedByCLI;
};
struct InventoryManifest {
  std::string Kit;
  std::string KitVersion;
  std::optional<InventoryProvenance> Provenance;
  std::optional<InventoryLastEmit> LastEmit;
};
struct InventoryInspection {
  std::string Status;  // "valid", "invalid" or "absent"
  std::string Reason;  // for "invalid": "malformed", "payload_modified", ...
  std::optional<InventoryManifest> Manifest;  // for "valid" only
};

struct InventoryServices {
  // Runtimes registered as installable, and those with a user-level
  // lifecycle, each in registry order.
  std::vector<std::string> installable_targets;
  std::vector<std::string> global_lifecycle_targets;
  // Lifecycle folder of a kit for (project, runtime, kit).
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>
      project_lifecycle_path;
  // Global install folder of a kit for (kit, runtime).
  std::function<Result<std::string>(const std::string&, const std::string&)> global_adapter_path;
  // The user-level folder of a kit for (kit, runtime) of a runtime that
  // keeps its user-level installs in its own profile, not the product home.
  std::function<Result<std::string>(const std::string&, const std::string&)> global_own_install_path;  // NOLINT(readability-identifier-naming)
  // Global Claude Code plugin folder of a kit.
  std::function<Result<std::string>(const std::string&)> global_plugin_path;
  // Strict receipt check of a kit folder for the expected kit.
  std::function<InventoryInspection(const std::string&, const std::string&)> inspect_manifest;
  // Lenient read of a version 1 receipt; none when absent or unreadable.
  std::function<std::optional<InventoryManifest>(const std::string&)> read_manifest;
};

struct InstallInventory {
  std::vector<InstallRecord> records;
  std::vector<std::string> warnings;
  std::set<std::string> route_keys;
  std::string boundary;
};

// Formerly `collectInstallInventory`.
InstallInventory CollectInstallInventoryWithRoutes(const InventoryServices& svc, const std::string& project);
void ScanProjectInventory(InstallInventory& inv, const InventoryServices& svc,
                          const std::string& project);
void ScanGlobalInventory(InstallInventory& inv, const InventoryServices& svc);

struct InventoryResult {
  std::vector<InstallRecord> records;
  std::vector<std::string> warnings;
};
std::vector<InstallRecord> CollectInstallInventory(const InventoryServices& svc,
                                                   const std::string& project);
InventoryResult CollectInstallInventoryResult(const InventoryServices& svc,
                                              const std::string& project);
// Trusted global installs, in record order.
std::vector<GlobalKitInstall> DiscoverGlobalKitInstalls(const InventoryServices& svc);
// A folder the user-level scan lists, one kit per entry: entries named
// Prefix + kit when Prefix is set, and for plugin folders the plugin
// manifest (PluginManifest, relative to the kit's folder) names the kit.
// Watchers of what the scan finds look at exactly these folders.
struct GlobalInventoryRoot {
  std::string Dir, Runtime, Prefix, PluginManifest;
};
// The folders the user-level scan lists, in scan order; a root that cannot
// be resolved is left out with a warning added to warnings (when given).
std::vector<GlobalInventoryRoot> GlobalInventoryRoots(const InventoryServices& svc,
                                                      std::vector<std::string>* warnings);


// Error naming the first link or irregular entry met walking up from path;
// inside the boundary the walk stops at it.
Status RefuseSymlinkOrReparseAncestors(const std::string& path, const std::string& boundary);
// Formerly `pathIsInside`.
bool IsPathInside(const std::string& base, const std::string& target);
bool MismatchReceiptRoute(const std::optional<InventoryProvenance>& prov,
                          const std::string& runtime, const std::string& scope,
                          const std::string& mode);
bool HasTrustedInstallMarker(const std::string& kit_dir, const std::string& runtime);
bool PluginJSONMatches(const std::string& kit_dir, const std::string& kit,
                       const std::string& runtime);
// "stable" or "beta" for a receipt channel in any case and padding, else "".
std::string CanonicalKitChannel(const std::string& channel);

}  // namespace zv::installtxn
