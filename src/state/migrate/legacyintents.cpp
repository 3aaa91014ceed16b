/*
 * Turns the install operations of a legacy plan into remote install intents and keeps the two in
 * agreement. One path derives an intent from each install operation and then checks the result
 * against the plan; the other takes intents for one selected kit, normalizes them, and builds a
 * new plan whose install operations come from them. Both compare installs through the same joined
 * key of kit, runtime, scope and project folder, and both apply the same size limits. The last
 * check belongs right before execution, because it looks at what is on disk at that moment.
 */
#include "state/migrate/legacyintents.h"

#include <fmt/core.h>

#include <map>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "state/migrate/legacyfiles.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

std::string Trim(const std::string& s) { return std::string(strutil::TrimSpace(s)); }
std::string Quoted(std::string_view s) { return json::Quote(s, false); }

// The NUL between the parts keeps their borders visible: kit "ab" with runtime "c" and kit "a"
// with runtime "bc" would otherwise give the same key. The order of the parts must be the same for
// all keys that are compared.
std::string InstallKey(const std::string& kit, const std::string& runtime,
                       const std::string& scope, const std::string& project) {
  std::string key = kit;
  for (const std::string* p : {&runtime, &scope, &project}) {
    key.push_back('\0');
    key += *p;
  }
  return key;
}

void SetListIf(json::Object& o, const char* key, const std::optional<std::vector<std::string>>& v) {
  // A missing list and an empty one look alike in the JSON, since both are left out.
  if (!v || v->empty()) return;
  json::Array a;
  for (const auto& s : *v) a.emplace_back(s);
  o.Set(key, json::Value(std::move(a)));
}

}  // namespace

json::Value LegacyRemoteInstallIntentToJSON(const LegacyRemoteInstallIntent& i) {
  json::Object o;
  o.Set("kit", i.Kit);
  o.Set("runtime", i.Runtime);
  o.Set("scope", i.Scope);
  if (!i.ProjectDir.empty()) o.Set("projectDir", i.ProjectDir);
  if (!i.RegistryURL.empty()) o.Set("registryUrl", i.RegistryURL);
  if (!i.Channel.empty()) o.Set("channel", i.Channel);
  if (!i.Version.empty()) o.Set("version", i.Version);
  o.Set("force", i.Force);
  o.Set("pluginMode", i.PluginMode);
  SetListIf(o, "skills", i.Skills);
  SetListIf(o, "excludeSkills", i.ExcludeSkills);
  return json::Value(std::move(o));
}

// Reports the first breach found. A size equal to the limit passes, so a text of 4096 bytes is
// accepted and one of 4097 is refused. Runtime and scope are not measured here; callers match them
// against fixed values or against the plan.
Error ValidateLegacyIntentBounds(const LegacyRemoteInstallIntent& i) {
  const std::pair<const char*, const std::string*> texts[] = {{"kit", &i.Kit},
                                                              {"projectDir", &i.ProjectDir},
                                                              {"registryUrl", &i.RegistryURL},
                                                              {"channel", &i.Channel},
                                                              {"version", &i.Version}};
  for (const auto& [key, value] : texts)
    if (value->size() > kLegacyIntentTextLimit)
      return Errorf("legacy transition: activation {} exceeds the size limit", key);
  // List lengths are checked before the ids, so the loop below walks at most 512 ids per list.
  for (const auto* list : {&i.Skills, &i.ExcludeSkills})
    if (*list && (*list)->size() > kLegacyIntentSkillLimit)
      return Error::New("legacy transition: activation skill selection exceeds the limit");
  for (const auto* list : {&i.Skills, &i.ExcludeSkills}) {
    if (!*list) continue;
    for (const auto& id : **list)
      if (id.size() > kLegacyIntentTextLimit)
        return Error::New("legacy transition: activation skill id exceeds the size limit");
  }
  return {};
}

Result<std::vector<LegacyRemoteInstallIntent>> DefaultLegacyRemoteInstallIntents(
    const std::string& registry_url, const std::string& channel, const LegacyPlan& plan) {
  std::vector<LegacyRemoteInstallIntent> out;
  for (const auto& op : plan.Operations) {
    if (op.Op != kLegacyOpInstall) continue;
    LegacyRemoteInstallIntent i;
    i.Kit = op.TargetKit;
    i.Runtime = op.Runtime;
    i.Scope = op.Scope;
    i.ProjectDir = LegacyInstallProjectDir(op);
    i.RegistryURL = Trim(registry_url);
    i.Channel = Trim(channel);
    if (Error err = ValidateLegacyIntentBounds(i)) return err;
    out.push_back(std::move(i));
  }
  // A plan without install operations gives an empty list, not an error.
  if (out.empty()) return out;
  if (out.size() > kLegacyIntentLimit)
    return Error::New("legacy transition: full migration exceeds the remote activation limit");
  if (Error err = ValidateLegacyInstallIntents(out, plan)) return err;
  return out;
}

// Counts installs per key on both sides, so order does not matter but repeats do. Kit and project
// folder of an intent are trimmed for the comparison only; the intent itself stays as it was.
Error ValidateLegacyInstallIntents(const std::vector<LegacyRemoteInstallIntent>& intents,
                                   const LegacyPlan& plan) {
  std::map<std::string, int> want, got;
  for (const auto& op : plan.Operations)
    if (op.Op == kLegacyOpInstall)
      ++want[InstallKey(op.TargetKit, op.Runtime, op.Scope, LegacyInstallProjectDir(op))];
  for (const auto& i : intents) {
    if (Error err = ValidateLegacyIntentBounds(i)) return err;
    ++got[InstallKey(Trim(i.Kit), i.Runtime, i.Scope, Trim(i.ProjectDir))];
  }
  // With equally many keys, finding every wanted key with its count also rules out extra ones.
  // Wanted A and B against given A and C passes this test with 2 and 2, then fails below on B.
  if (want.size() != got.size())
    return Error::New("legacy transition: remote activations do not cover the reviewed install plan");
  for (const auto& [key, n] : want) {
    auto it = got.find(key);
    if (it == got.end() || it->second != n)
      return Error::New(
          "legacy transition: remote activations do not match the reviewed install plan");
  }
  return {};
}

// Works on a copy of the intents, so the caller's list keeps its original text while the returned
// one holds the trimmed values and absolute project folders.
Result<LegacyBoundIntents> BindSelectedLegacyInstallIntents(
    const std::string& selected_kit, const std::vector<LegacyRemoteInstallIntent>& intents,
    const LegacyPlan& plan) {
  const std::string kit = Trim(selected_kit);
  if (kit.empty() || intents.empty() || intents.size() > kLegacyIntentLimit)
    return Error::New("legacy transition: selected install intents are missing or exceed the limit");
  std::vector<LegacyRemoteInstallIntent> out = intents;
  std::set<std::string> seen;
  for (auto& i : out) {
    i.Kit = Trim(i.Kit);
    i.ProjectDir = Trim(i.ProjectDir);
    i.RegistryURL = Trim(i.RegistryURL);
    i.Channel = Trim(i.Channel);
    i.Version = Trim(i.Version);
    if (i.Kit != kit)
      return Errorf("legacy transition: activation kit {} does not match selected kit {}",
                    Quoted(i.Kit), Quoted(kit));
    if (i.Runtime != kLegacyClaudeCode && i.Runtime != kLegacyCodex)
      return Errorf("legacy transition: unsupported activation runtime {}", Quoted(i.Runtime));
    if (i.Scope == kLegacyGlobal) {
      if (!i.ProjectDir.empty())
        return Error::New("legacy transition: global activation cannot set projectDir");
    } else if (i.Scope == kLegacyProject) {
      if (i.ProjectDir.empty())
        return Error::New("legacy transition: project activation requires projectDir");
      // Resolving first lets the duplicate check below see "app" and "./app" as one folder.
      auto abs = pathx::Abs(i.ProjectDir);
      if (!abs.ok()) return Errorf("legacy transition: resolve activation project: {}", abs.error());
      i.ProjectDir = pathx::Clean(*abs);
    } else {
      return Errorf("legacy transition: unsupported activation scope {}", Quoted(i.Scope));
    }
    if (i.PluginMode && i.Runtime != kLegacyClaudeCode)
      return Error::New("legacy transition: plugin mode requires claude-code");
    // Measured after the folder was made absolute, because a short relative path can grow past the
    // limit.
    if (Error err = ValidateLegacyIntentBounds(i)) return err;
    // The kit part can stay empty, since each intent was already found to name the same kit. Two
    // intents that differ only in channel, version or skills count as duplicates.
    if (!seen.insert(InstallKey("", i.Runtime, i.Scope, i.ProjectDir)).second)
      return Errorf("legacy transition: duplicate activation intent for {}/{}", i.Runtime, i.Scope);
  }
  LegacyBoundIntents bound;
  bound.Plan = plan;
  bound.Plan.Operations.clear();
  // Operations other than installs keep their order and come before the new installs.
  for (const auto& op : plan.Operations)
    if (op.Op != kLegacyOpInstall) bound.Plan.Operations.push_back(op);
  for (size_t n = 0; n < out.size(); ++n) {
    const auto& i = out[n];
    LegacyOperation op;
    op.Op = std::string(kLegacyOpInstall);
    // The position, counted from 0, is part of the finding id, so the order of the intents shows
    // in the plan. Registry, channel, version and skills do not enter the operation; they are
    // carried in Intents.
    op.FindingID = fmt::format("selected-install:{}:{}:{}", n, i.Runtime, i.Scope);
    op.Runtime = i.Runtime;
    op.Scope = i.Scope;
    op.Root = i.ProjectDir;
    op.Family = kit;
    op.TargetKit = kit;
    op.Reason = "install the exact reviewed Zolvane activation after legacy quarantine";
    bound.Plan.Operations.push_back(std::move(op));
  }
  // Summary and id are computed from the operations, so both must wait until the last install is
  // appended.
  bound.Plan.Summary = SummarizeLegacyOperations(bound.Plan.Operations);
  auto id = ComputeLegacyPlanID(bound.Plan.Operations);
  if (!id.ok())
    return Errorf("legacy transition: fingerprint selected activation plan: {}", id.error());
  bound.Plan.PlanID = *id;
  bound.Intents = std::move(out);
  return bound;
}

// Stops at the first planned install whose root is present and changes nothing on disk. The error
// carries the plan-stale error, so callers can tell it from other failures.
Error RevalidateLegacyInstallTargets(const std::string& home, const LegacyPlan& plan) {
  auto abs = pathx::Abs(home);
  if (!abs.ok()) return Errorf("resolve Zolvane home: {}", abs.error());
  for (const auto& op : plan.Operations) {
    if (op.Op != kLegacyOpInstall) continue;
    const std::string root =
        LegacyZolvaneLifecycleRoot(op.Runtime, op.Scope, op.Root, *abs, op.TargetKit);
    // An empty root means there is no path to look at for this operation.
    if (root.empty()) continue;
    auto info = fsutil::LstatIfPresent(root);
    if (!info.ok() || !info->has_value()) continue;
    return Errorf(
        "{}: Zolvane {} for {} ({} scope) was installed at {} after this transition was reviewed; "
        "nothing was changed, review the transition again",
        ErrPlanStale(), op.TargetKit, op.Runtime, op.Scope, root);
  }
  return {};
}

}  // namespace zv::migrate
