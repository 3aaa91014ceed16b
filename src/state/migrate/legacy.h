// Discovery of what the legacy product (Quillmere) installed in Claude Code
// and Codex: its plugin folders, skill folders, settings residue and hook
// registrations, one finding per runtime, scope and kit family. The install
// reads the findings to refuse a legacy project and to plan the hand-over of
// legacy Codex skills; the migrate command prints them whole.
//
// This package sits below the runtimes and the configuration readers it
// needs, so those reach it through one table of function slots
// (LegacyDiscoveryServices) that the executable fills at start-up: the
// per-runtime scans (each runtime's row offers its own), the hook cleaners
// (JSON and Codex config.toml), Claude Code's settings cleaner, plugin and manifest inspections and the
// agent model state. An empty slot means that part finds nothing.
//
// Discovery turns every doubt into data: a warning, a finding that is not
// mutable, an "indeterminate" entry. Only root resolution, an unlistable
// Codex skills root, the walk limits and cancellation end it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::migrate {

// --- Vocabularies (their JSON form is the text itself). ---
// The two runtimes the legacy product installed into.
inline constexpr std::string_view kLegacyClaudeCode = runtimeinfo::kClaudeCode;
inline constexpr std::string_view kLegacyCodex = runtimeinfo::kCodex;
inline constexpr std::string_view kLegacyGlobal = "global";
inline constexpr std::string_view kLegacyProject = "project";
inline constexpr std::string_view kLegacyTorvik = "torvik";
inline constexpr std::string_view kLegacyVelcana = "velcana";
inline constexpr std::string_view kLegacyUnknown = "unknown";
inline constexpr std::string_view kConfidenceLow = "low";
inline constexpr std::string_view kConfidenceMedium = "medium";
inline constexpr std::string_view kConfidenceHigh = "high";
inline constexpr std::string_view kHookRiskNone = "none";
inline constexpr std::string_view kHookRiskKnownLegacy = "known-legacy";
inline constexpr std::string_view kHookRiskManualReview = "manual-review";
inline constexpr std::string_view kArtifactPlugin = "plugin";
inline constexpr std::string_view kArtifactSettings = "settings";
inline constexpr std::string_view kArtifactNativeSkill = "native-skill";
inline constexpr std::string_view kArtifactCodexConfig = "codex-config";
inline constexpr std::string_view kArtifactHook = "hook";
inline constexpr std::string_view kArtifactMarker = "marker";
inline constexpr std::string_view kIdentityParsedFrontmatterName = "parsed_frontmatter_name";
inline constexpr std::string_view kOwnershipQMPrefixPolicy = "qm_prefix_product_policy";
inline constexpr std::string_view kAuthorizationOwnerPolicy = "owner_policy";
inline constexpr std::string_view kActionTransitionTorvik = "transition_torvik";
inline constexpr std::string_view kActionTransitionVelcana = "transition_velcana";
inline constexpr std::string_view kActionCleanupOnly = "cleanup_only";
inline constexpr std::string_view kZolvaneAbsent = "absent";
inline constexpr std::string_view kZolvaneActive = "active";
inline constexpr std::string_view kZolvaneAmbiguous = "ambiguous";
inline constexpr std::string_view kMutationPristine = "pristine";
inline constexpr std::string_view kMutationModified = "modified";
inline constexpr std::string_view kMutationUntracked = "untracked";
inline constexpr std::string_view kMutationSharedZV = "shared-zv";
inline constexpr std::string_view kMutationIndeterminate = "indeterminate";

// "low" 1, "medium" 2, "high" 3; anything else 0.
int LegacyConfidenceRank(std::string_view v);
// "none" 1, "known-legacy" 2, "manual-review" 3; anything else 0.
int LegacyHookRiskRank(std::string_view v);

// The kit families with the marker text that names each one: the folder
// name of its plugin and projection, and the tell of its configuration.
struct LegacyFamilyMarker {
  std::string_view family;
  std::string_view marker;
};
inline constexpr LegacyFamilyMarker kLegacyFamilyMarkers[] = {
    {kLegacyTorvik, "quillmere-torvik"},
    {kLegacyVelcana, "quillmere-velcana"},
};

// One file of a directory artifact with its verdict.
struct LegacyArtifactEntry {
  std::string Path;
  std::string MutationState;
  std::string PreimageSHA256;  // "pristine" and "modified" only
  int64_t SizeBytes = 0;
  std::string Reason;
  bool operator==(const LegacyArtifactEntry&) const = default;
};

// A mutation target's filesystem identity bound to its runtime root. On
// this platform the identity is the device and inode pair (Unix part).
struct LegacyUnixIdentity {
  std::string RootDevice, RootInode, PathDevice, PathInode;
  bool operator==(const LegacyUnixIdentity&) const = default;
};
struct LegacyWindowsIdentity {
  std::string RootVolumeSerial, RootFileID, PathVolumeSerial, PathFileID;
  bool operator==(const LegacyWindowsIdentity&) const = default;
};
struct LegacyFilesystemIdentity {
  int SchemaVersion = 1;
  std::string Runtime, Scope, Root, RelativePath, Platform, Status, PathType;
  std::optional<LegacyUnixIdentity> Unix;
  std::optional<LegacyWindowsIdentity> Windows;
  std::string Reason;
  bool operator==(const LegacyFilesystemIdentity&) const = default;
};

// A file this product provably owns inside a legacy root.
struct LegacyZolvaneClaim {
  std::string Path;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::shared_ptr<LegacyFilesystemIdentity> FilesystemIdentity;
};
// Deep copies: each claim gets its own identity record.
std::vector<LegacyZolvaneClaim> CloneLegacyZolvaneClaims(const std::vector<LegacyZolvaneClaim>& c);

// A product-owned file that no longer verifies against its record.
struct LegacyZolvaneOwnershipDrift {
  std::string Kit;
  std::string Path;
  std::string RecordedSHA256;
  std::string CurrentSHA256;
  std::string Reason;  // "missing", "unsafe", "modified", "stale-shared-record"
  std::string Detail;
  bool operator==(const LegacyZolvaneOwnershipDrift&) const = default;
};

struct LegacyArtifact {
  std::string Kind;
  std::string Path;
  // Who may move it: "owner_policy" for owner-classified Codex skills.
  std::string MutationAuthorization;
  bool Mutable = false;
  std::string Reason;
  std::string ParsedName;
  std::string IdentityEvidence;
  std::string OwnershipEvidence;
  std::string TransitionAction;
  std::vector<std::string> RequiredParsedNames;
  std::vector<LegacyArtifactEntry> Entries;
};

// The members callers build by hand come first; the JSON form has its own
// fixed order (LegacyFindingToJSON).
struct LegacyFinding {
  std::string Runtime;
  std::string Scope;
  std::string Family;
  std::vector<LegacyArtifact> Artifacts;
  std::string ID;  // runtime:scope:family
  std::string Root;
  std::string Confidence;
  std::string HookRisk;
  bool ZolvaneActive = false;
  std::string ZolvaneStatus;
  std::vector<std::string> ZolvaneEvidence;
  std::vector<std::string> ZolvaneClaimedPaths;     // in memory only
  std::vector<LegacyZolvaneClaim> ZolvaneClaims;    // in memory only
  bool ZolvaneClaimsIndeterminate = false;          // in memory only
  std::vector<LegacyZolvaneOwnershipDrift> ZolvaneOwnershipDrift;
  std::vector<std::string> ZolvaneUncertainPaths;   // in memory only
  std::vector<std::string> Warnings;
  std::string CodexSkillsRoot;
};

struct LegacyCodexSkillsRoot {
  std::string Scope;  // "global" or "project"
  std::string Root;
};

// Asks Claude Code for its plugin list, for a Claude configuration folder
// and the folder to run in.
using PluginListRunner = std::function<Result<std::string>(
    const ctx::Context&, const std::string& claude_dir, const std::string& work_dir)>;

struct LegacyDiscoverOptions {
  std::string HomeDir;
  std::string ClaudeHome;
  std::string ProjectDir;
  std::string ZolvaneHome;
  bool IncludeGlobal = false;
  bool IncludeProject = false;
  PluginListRunner PluginList;  // never written out; empty: the built-in runner
  std::vector<LegacyCodexSkillsRoot> CodexSkillsRoots;
};

struct LegacyDiscovery {
  int SchemaVersion = 1;
  std::vector<LegacyFinding> Findings;
  std::vector<std::string> Warnings;
};

// The JSON forms (camel-case members). The in-memory members are left out
// and come back empty.
json::Value LegacyDiscoveryToJSON(const LegacyDiscovery& d);
Result<LegacyDiscovery> LegacyDiscoveryFromJSON(const json::Value& v);
json::Value LegacyDiscoverOptionsToJSON(const LegacyDiscoverOptions& o);
json::Value LegacyFilesystemIdentityToJSON(const LegacyFilesystemIdentity& id);

// The root made absolute, links resolved, cleaned; "" when either fails.
// The anchor of identity capture and of opens that follow no links.
std::string TrustedLegacyFindingRoot(const std::string& root);

// --- The scan's working records (used by the per-runtime scans). ---

struct LegacyScanRoot {
  std::string runtime;
  std::string scope;
  std::string root;         // Claude: the .claude folder; Codex: the host folder
  std::string skillsRoot;   // Codex: the clean absolute skills root
  bool skipSkillsScan = false;
  bool skipHostScan = false;
};

// Counters shared by every Codex skills root of one discovery.
struct LegacyCodexDiscoveryBudget {
  int64_t nodes = 0;
  int64_t findings = 0;
  int64_t manifestBytes = 0;
  // Charges one manifest's size; fails on an oversized manifest and once
  // the total passes its limit (and for every manifest after that).
  Error ConsumeFrontmatter(int64_t size);
};

// Merges the reported artifacts into findings, one per runtime, scope and
// family, and keeps the ownership warnings in the order they came.
class LegacyFindingBuilder {
 public:
  void Add(std::string_view family, std::string_view confidence, std::string_view hook_risk,
           const LegacyScanRoot& root, LegacyArtifact artifact);
  void Warn(std::string w) { warnings_.push_back(std::move(w)); }
  // The findings by id, each one's artifacts by path then kind.
  std::vector<LegacyFinding> List() const;
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  std::map<std::string, LegacyFinding> findings_;
  std::vector<std::string> warnings_;
};

// --- The slot table. ---

// What a Claude Code settings cleaner reports: the members it changed and
// the cleaned "hooks" and "statusLine" members.
struct LegacySettingsCleanup {
  std::vector<std::string> changed;
  json::Value hooks;        // null when absent after cleaning
  json::Value statusLine;   // null when absent after cleaning
};

// What the TOML side of the Codex configuration reports for one text.
struct LegacyCodexConfigCheck {
  bool parses = false;      // the text is TOML
  bool changed = false;     // the cleaner removed legacy hook blocks
  bool layoutRefused = false;  // the hook layout cannot be cleaned by lines
  bool otherFailure = false;
  // Whether the expected document (legacy hooks pruned) holds a marker in
  // its "hooks" or "mcp_servers" member.
  bool markerInHooksOrServers = false;
};

// What the Codex config.toml cleaner gives for one text.
struct LegacyCodexConfigCleanup {
  bool Changed = false;
  std::string Text;  // the cleaned bytes; the input when nothing changed
};

// What the JSON hooks cleaner reports for one text.
struct LegacyHooksCleanup {
  bool changed = false;
  json::Value hooks;  // the cleaned "hooks" member, null when absent
};

struct LegacyPluginActivity {
  std::string State;  // "absent", "invalid", "valid"
  std::string PluginRef, SettingsPath, RegistryPath, InstallPath, ManifestPath, Detail;
};

struct LegacyInstallManifest {
  std::string State;  // "absent", "invalid", "valid"
  std::string Path;
  std::string Detail;
};

// One agent-model record's path and the model fields this product last
// wrote there.
struct LegacyAgentModelRecord {
  std::string Path;
  std::string Model;
  std::string ReasoningEffort;
};
struct LegacyAgentModelState {
  bool usable = false;  // false: an error or warning; no provenance
  std::vector<LegacyAgentModelRecord> records;
};

using LegacyRuntimeScan = std::function<Error(const ctx::Context&, LegacyFindingBuilder&,
                                              LegacyCodexDiscoveryBudget&, const LegacyScanRoot&)>;

// The pre-images of some files below a boundary folder: Rollback puts each
// back (and removes what did not exist); Commit drops them.
class LegacyFileJournal {
 public:
  virtual ~LegacyFileJournal() = default;
  virtual Error Rollback() = 0;
  virtual void Commit() = 0;
};

struct LegacyDiscoveryServices {
  // The scan of each runtime's roots, by runtime id; a runtime without one
  // finds nothing.
  std::map<std::string, LegacyRuntimeScan, std::less<>> scans;
  // Claude Code's settings cleaner; an error when the text is no settings object.
  std::function<Result<LegacySettingsCleanup>(std::string_view text)> cleanClaudeSettings;
  // The JSON hooks cleaner (errors as the cleaner words them).
  std::function<Result<LegacyHooksCleanup>(std::string_view text)> cleanHooksJSON;
  std::function<LegacyCodexConfigCheck(std::string_view text)> checkCodexConfig;
  // The Codex config.toml without the legacy hook blocks, whole lines
  // removed and every other byte kept; an error (the layout refusal among
  // them, kept by identity) when that cannot be done.
  std::function<Result<LegacyCodexConfigCleanup>(std::string_view text)>
      cleanCodexConfig;  // NOLINT(readability-identifier-naming)
  // Journals the files at paths (regular files or missing; no links) below
  // boundary, for the status line continuity of a transition.
  std::function<Result<std::unique_ptr<LegacyFileJournal>>(const std::string& boundary,
                                                           const std::vector<std::string>& paths)>
      journalFiles;  // NOLINT(readability-identifier-naming)
  std::function<LegacyPluginActivity(const ctx::Context&, const std::string& claude_dir,
                                     const std::string& kit, bool project,
                                     const PluginListRunner& runner)>
      inspectPluginActivity;
  PluginListRunner defaultPluginList;
  std::function<LegacyInstallManifest(const std::string& lifecycle_root, const std::string& kit)>
      inspectInstallManifest;
  // The ownership marker of a global Claude root: present, or the read error.
  std::function<Result<bool>(const std::string& claude_root)> readOwnershipMarker;
  std::function<LegacyAgentModelState(const std::string& home, const std::string& project)>
      loadAgentModelState;
  // Whether bytes with their model fields set to the pair hash to sha256.
  std::function<bool(std::string_view bytes, const std::string& model,
                     const std::string& effort, const std::string& sha256)>
      ownedUnderFields;
};

// The table in force (empty slots until the executable fills it).
LegacyDiscoveryServices LegacyServices();
// Replaces the table and returns the one replaced.
LegacyDiscoveryServices SetLegacyServices(LegacyDiscoveryServices s);

// --- Entry point. ---

// The scan itself: roots, runtime scans, this product's activity and the
// per-file classification.
Result<LegacyDiscovery> RunLegacyDiscovery(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts);

using LegacyDiscoverer =
    std::function<Result<LegacyDiscovery>(const ctx::Context&, const LegacyDiscoverOptions&)>;

// Runs the installed discoverer, RunLegacyDiscovery by default.
Result<LegacyDiscovery> DiscoverLegacyKits(const ctx::Context& ctx,
                                           const LegacyDiscoverOptions& opts);
// Installs a discoverer (empty: the default) and returns the one replaced.
LegacyDiscoverer SetLegacyDiscoverer(LegacyDiscoverer d);

}  // namespace zv::migrate
