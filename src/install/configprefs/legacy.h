// Importing the legacy product's preference files (.qm.json, camel-case
// keys) into config.yaml: planned key by key, adding only what config.yaml
// lacks, never writing a credential into a project file, and applied behind
// a rollback journal.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::configprefs {

inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeProject = "project";

inline constexpr std::string_view kActionMigrate = "migrate";
inline constexpr std::string_view kActionKeepExisting = "keep_existing";
inline constexpr std::string_view kActionOmitSecret = "omit_secret";

struct Source {
  std::string Scope;  // "global" or "project"
  std::string Path;
  json::Value ToJSON() const;
};

struct Entry {
  std::string LegacyPath;  // dotted, keys as the legacy file has them
  std::string ConfigPath;  // dotted, in config.yaml
  std::string Action;
  std::string Reason;
  json::Value ToJSON() const;
};

struct Plan {
  int SchemaVersion = 1;
  std::string Scope;
  std::string SourcePath;
  std::string ConfigPath;
  std::vector<Entry> Entries;
  // What to add: top-level section -> tree, in config spelling.
  std::map<std::string, json::Value> Sections;

  int Migrated() const;
  int Kept() const;
  int OmittedSecrets() const;
  // {schema_version, scope, source_path, config_path, entries}; entries is
  // null when nothing was planned.
  json::Value ToJSON() const;
};

// <folder>/.qm.json and <project>/.claude/.qm.json.
std::string GlobalSourcePath(const std::string& folder);
std::string ProjectSourcePath(const std::string& project_dir);
// The legacy files that exist (and are not folders), global first; a blank
// folder is not looked at.
std::vector<Source> DiscoverSources(const std::string& global_folder,
                                    const std::string& project_dir);

// Reads both files and plans; writes nothing. Failures: "qmprefs: read %s:
// %w", "qmprefs: parse %s: %w" for either file.
Result<Plan> BuildPlan(std::string_view scope, const std::string& legacy_path,
                       const std::string& config_path);

struct ApplyResult {
  int SchemaVersion = 1;
  std::vector<Plan> Plans;
  std::string JournalPath;  // set only when a write failed after the journal was made
};
struct ApplyOutcome {
  ApplyResult result;
  Error err;
};
// Merges the plans with something to add into their config files behind a
// rollback journal in the product home. Nothing to add: nothing is written
// and no journal made.
ApplyOutcome Apply(const std::string& product_home, const std::vector<Plan>& plans);

// "qmprefs-<UTC yyyymmddhhmmss>-<8 hex digits>"; without random bytes the
// id ends after the time.
std::string NewPlanID(std::chrono::system_clock::time_point now,
                      const std::function<bool(unsigned char out[4])>& random);

}  // namespace zv::configprefs
