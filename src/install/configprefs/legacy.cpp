/*
 * Imports legacy preference files into config.yaml in two phases, a plan that writes nothing and
 * an apply step. BuildPlan decodes both files and passes the legacy keys to Planner, which logs a
 * decision per value in Plan.Entries and collects the values to add in Plan.Sections. The entries
 * serve counts and reports, while Apply merges from Sections alone. Apply captures one rollback
 * journal for all its target files before the first merge and discards it once the last merge has
 * succeeded.
 */
#include "install/configprefs/legacy.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/configprefs/prefs.h"
#include "platform/fsutil/file.h"
#include "state/backups/util.h"
#include "state/config/config.h"
#include "state/migrate/journal.h"

namespace zv::configprefs {
namespace {

// Legacy top-level key -> config.yaml section. Matched exactly.
const std::map<std::string, std::string>& SectionTable() {
  // The sections named here are the same set as PreferenceSections() in prefs.cpp, so keep the two
  // in step. A section added only here would be written to config.yaml but dropped by
  // FilterPreferenceSections when preferences are resolved.
  static const std::map<std::string, std::string> k = {
      {"agentModels", "agent_models"},
      {"semanticDecision", "semantic_decision"},
      {"assertions", "assertions"},
      {"codingLevel", "coding_level"},
      {"content", "content"},
      {"docs", "docs"},
      {"gemini", "gemini"},
      {"hooks", "hooks"},
      {"journal", "journal"},
      {"locale", "locale"},
      {"paths", "paths"},
      {"plan", "plan"},
      {"privacyBlock", "privacy_block"},
      {"project", "project"},
      {"secretStore", "secret_store"},
      {"simplify", "simplify"},
      {"skills", "skills"},
      {"skillRouting", "skill_routing"},
      {"skillSelfImprove", "skill_self_improve"},
      {"statusline", "statusline"},
      {"statuslineColors", "statusline_colors"},
      {"statuslineLayout", "statusline_layout"},
      {"statuslineQuota", "statusline_quota"},
      {"trust", "trust"},
      {"visual", "visual"},
      {"watch", "watch"},
      {"workflowArtifactGate", "workflow_artifact_gate"},
      {"worktree", "worktree"},
  };
  return k;
}

// Sorting makes the order of plan entries depend on the key names alone, not on how the legacy
// file happens to be laid out.
std::vector<std::string> SortedKeys(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& m : obj.as_object()) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Names of hooks, skills, extension tools and semantic consumers are
// identifiers and keep their spelling; other keys take the config spelling.
bool RenamesChildren(std::string_view config_path) {
  // An extensions subtree keeps its spelling at every depth, whereas hooks and skills keep only
  // their direct child names: hooks.preCommit stays, but timeoutMs below it becomes timeout_ms.
  if (config_path == "extensions" || strutil::HasPrefix(config_path, "extensions.")) return false;
  if (config_path == "semantic_decision.consumers") return false;
  return config_path != "hooks" && config_path != "skills";
}

// Records its decisions in the caller's Plan through a reference, so that Plan must outlive the
// planner. The values to add go into the dest object given to Walk, not into the Plan.
class Planner {
 public:
  explicit Planner(Plan& plan) : plan_(plan) {}

  // Plans one value under key k, recursing through non-empty objects so that each leaf gets its
  // own entry. The existing argument is the config object that may already hold k, or null when
  // there is none, in which case a leaf counts as new. For legacy paths.plansDir the leaf is
  // reached with config_path paths.plans_dir and k plans_dir.
  void Walk(const std::string& k, const std::string& legacy_path, const std::string& config_path,
            const json::Value* existing, json::Object& dest, const json::Value& value) {
    const json::Value* found = existing != nullptr ? LookupEitherSpelling(*existing, k) : nullptr;
    // An empty object has no leaves to visit, so it is handled below as a leaf itself, as are
    // arrays, which are copied or kept whole.
    if (value.is_object() && !value.as_object().empty()) {
      json::Object m;
      const json::Value* inner = found != nullptr && found->is_object() ? found : nullptr;
      for (const std::string& child : SortedKeys(value)) {
        const std::string ck = RenamesChildren(config_path) ? ToConfigKey(child) : child;
        Walk(ck, legacy_path + "." + child, config_path + "." + ck, inner, m, *value.Get(child));
      }
      // When each leaf below was kept or omitted, nothing is set. This keeps empty trees out of
      // Sections, which Apply relies on to tell whether a plan has anything to write.
      if (!m.empty()) dest.Set(k, json::Value(std::move(m)));
      return;
    }
    // Tested before the lookup result, so in project scope a credential is reported as omitted
    // even if the config file already sets it. A null carries no credential and takes the normal
    // path.
    if (plan_.Scope == kScopeProject && IsSecretKey(k) && !value.is_null()) {
      Add(legacy_path, config_path, kActionOmitSecret,
          "credentials are not written into a project config file");
    } else if (found == nullptr) {
      Add(legacy_path, config_path, kActionMigrate, "");
      dest.Set(k, value);
    } else {
      Add(legacy_path, config_path, kActionKeepExisting, "the config file already sets this value");
    }
  }

 private:
  void Add(const std::string& l, const std::string& c, std::string_view action,
           std::string_view reason) {
    plan_.Entries.push_back({l, c, std::string(action), std::string(reason)});
  }
  Plan& plan_;
};

int CountAction(const Plan& p, std::string_view action) {
  return static_cast<int>(std::count_if(p.Entries.begin(), p.Entries.end(),
                                        [&](const Entry& e) { return e.Action == action; }));
}

}  // namespace

json::Value Source::ToJSON() const {
  json::Object o;
  o.Set("scope", Scope);
  o.Set("path", Path);
  return json::Value(std::move(o));
}

json::Value Entry::ToJSON() const {
  json::Object o;
  o.Set("legacy_path", LegacyPath);
  o.Set("config_path", ConfigPath);
  o.Set("action", Action);
  // Migrate entries carry an empty reason, so their JSON has no reason key.
  if (!Reason.empty()) o.Set("reason", Reason);
  return json::Value(std::move(o));
}

// The counts are recomputed from Entries on each call and count leaves: a section with three new
// values adds three.
int Plan::Migrated() const { return CountAction(*this, kActionMigrate); }
int Plan::Kept() const { return CountAction(*this, kActionKeepExisting); }
int Plan::OmittedSecrets() const { return CountAction(*this, kActionOmitSecret); }

json::Value Plan::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("scope", Scope);
  o.Set("source_path", SourcePath);
  o.Set("config_path", ConfigPath);
  if (Entries.empty()) {
    o.Set("entries", json::Value());
  } else {
    json::Array a;
    for (const Entry& e : Entries) a.push_back(e.ToJSON());
    o.Set("entries", json::Value(std::move(a)));
  }
  return json::Value(std::move(o));
}

std::string GlobalSourcePath(const std::string& folder) {
  return pathx::Join({folder, ".qm.json"});
}

std::string ProjectSourcePath(const std::string& project_dir) {
  return pathx::Join({project_dir, ".claude", ".qm.json"});
}

std::vector<Source> DiscoverSources(const std::string& global_folder,
                                    const std::string& project_dir) {
  std::vector<Source> out;
  // A blank folder yields an empty path, which the loop skips; joining it would name a file
  // relative to the working directory.
  const std::pair<std::string_view, std::string> candidates[] = {
      {kScopeGlobal,
       strutil::TrimSpace(global_folder).empty() ? "" : GlobalSourcePath(global_folder)},
      {kScopeProject,
       strutil::TrimSpace(project_dir).empty() ? "" : ProjectSourcePath(project_dir)},
  };
  for (const auto& [scope, path] : candidates) {
    if (path.empty()) continue;
    auto info = fsutil::Stat(path);
    if (!info.ok() || info->IsDir()) continue;
    out.push_back({std::string(scope), path});
  }
  return out;
}

Result<Plan> BuildPlan(std::string_view scope, const std::string& legacy_path,
                       const std::string& config_path) {
  auto data = fsutil::ReadFile(legacy_path);
  if (!data.ok()) return Errorf("qmprefs: read {}: {}", legacy_path, data.error());
  auto legacy = json::Decode(*data);
  if (!legacy.ok()) return Errorf("qmprefs: parse {}: {}", legacy_path, legacy.error());
  // Valid JSON with another root, such as an array, is reported as a parse failure because there
  // are no keys to plan.
  if (!legacy->is_object()) {
    return Errorf(
        "qmprefs: parse {}: {}", legacy_path,
        Error::New(fmt::format("json: cannot read {} into a mapping", json::TypeName(*legacy))));
  }
  // A missing config file is not an error here: it reads as an empty object, so nothing counts as
  // already set.
  auto target = ReadConfigFile(config_path);
  if (!target.ok()) return target.error();

  Plan plan;
  plan.Scope = std::string(scope);
  plan.SourcePath = legacy_path;
  plan.ConfigPath = config_path;
  Planner planner(plan);
  json::Object sections;
  json::Object extensions;
  const json::Value* target_ext = target->tree.Get("extensions");
  for (const std::string& key : SortedKeys(*legacy)) {
    if (key == "$schema") continue;
    const json::Value& value = *legacy->Get(key);
    auto it = SectionTable().find(key);
    if (it != SectionTable().end()) {
      // The section name serves as both lookup key and path, and the whole config tree is
      // searched, so a section written there as agentModels also counts as agent_models.
      planner.Walk(it->second, key, it->second, &target->tree, sections, value);
      continue;
    }
    // Holds just the exactly matching extension, because Walk's own lookup accepts either
    // spelling. With only my_tool in the config, a legacy myTool is still new and is planned as
    // extensions.myTool.
    json::Object existing;
    if (target_ext != nullptr && target_ext->is_object()) {
      if (const json::Value* v = target_ext->Get(key)) existing.Set(key, *v);
    }
    const json::Value existing_tree(std::move(existing));
    planner.Walk(key, key, "extensions." + key, &existing_tree, extensions, value);
  }
  if (!extensions.empty()) sections.Set("extensions", json::Value(std::move(extensions)));
  for (auto& [k, v] : sections) plan.Sections.emplace(k, std::move(v));
  return plan;
}

std::string NewPlanID(std::chrono::system_clock::time_point now,
                      const std::function<bool(unsigned char out[4])>& random) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets: 126 and 0 give 202601.
  std::string id = fmt::format("qmprefs-{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  unsigned char b[4];
  // The suffix tells apart ids made within the same second. Bytes 0a ff 00 01 give -0aff0001.
  if (random && random(b)) id += fmt::format("-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  return id;
}

ApplyOutcome Apply(const std::string& product_home, const std::vector<Plan>& plans) {
  ApplyOutcome out;
  // The result lists all the plans, including those with nothing to add that are filtered out
  // below.
  out.result.Plans = plans;
  std::vector<const Plan*> kept;
  for (const Plan& p : plans) {
    if (!p.Sections.empty()) kept.push_back(&p);
  }
  if (kept.empty()) return out;
  if (Error e = fsutil::MkdirAll(product_home, 0700)) {
    out.err = Errorf("qmprefs: create journal home {}: {}", product_home, e);
    return out;
  }
  std::vector<std::string> targets;
  for (const Plan* p : kept) targets.push_back(p->ConfigPath);
  // RandomBytes returns an error that tests true on failure, so the result is negated to give the
  // success flag NewPlanID expects.
  const std::string id = NewPlanID(std::chrono::system_clock::now(),
                                   [](unsigned char b[4]) { return !backups::RandomBytes(b, 4); });
  // One journal covers every target and must exist before the first merge, so that a failure in a
  // later file can still be undone for the earlier ones.
  auto journal = migrate::CaptureRollbackJournal(product_home, id, targets);
  if (!journal.ok()) {
    out.err = Errorf("qmprefs: capture rollback journal: {}", journal.error());
    return out;
  }
  for (const Plan* p : kept) {
    if (Error e = config::MergeSectionsIntoConfig(p->ConfigPath, p->Sections)) {
      // Plans merged before this one stay written. The journal is kept and its path returned so
      // the caller has what a rollback needs.
      out.err = e;
      out.result.JournalPath = *journal;
      return out;
    }
  }
  migrate::DiscardRollbackJournal(*journal);
  return out;
}

}  // namespace zv::configprefs
