/*
 * Compares the hooks that recorded manifests call for with the live settings.json and the scripts
 * on disk, and lists what is absent. InspectNativeHookRegistrationsWithOptions drives the work: it
 * gathers manifests, merges them into one list of expectations, drops the disabled ones, then
 * checks each survivor first for its script and then for its registration. Expectations carry the
 * manifest's raw entry, so the helpers rewrite it themselves where they need the installed form.
 * They must therefore all get the same runtime_root and project_native as the install being
 * checked, or identities and paths will not match.
 */
#include "adapters/claude_code/hookregistrations.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "install/harnessconfig/hooks.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

namespace {

// A missing, non-string or empty type counts as a command; only another non-empty string, such as
// "prompt", does not.
bool IsCommandType(const json::Object& entry) {
  const json::Value* t = entry.Find("type");
  return !t || !t->is_string() || t->as_string().empty() || t->as_string() == "command";
}

}  // namespace

// The key under which expectations are deduplicated. A command that runs scripts is known by its
// event, group and script paths alone, so two entries running the same scripts in one group share
// a key even if the rest of their commands differ. Other entries use their full identity.
std::string NativeHookExpectationIdentity(const std::string& runtime_root, bool project_native,
                                          const std::string& event,
                                          const std::string& group_identity,
                                          const json::Object& entry) {
  json::Object rewritten = RewriteNativeHookEntry(runtime_root, project_native, entry);
  // Built by count because a "\0" literal would convert to an empty string. The NUL keeps
  // neighbouring fields from running together, so "ab" then "c" differs from "a" then "bc".
  const std::string nul(1, '\0');
  std::vector<std::string> paths = HookEntryScriptPaths(rewritten);
  if (IsCommandType(rewritten) && !paths.empty()) {
    // Sorting makes the key independent of the order in which the command names its scripts: b.js
    // then a.js also gives "[a.js b.js]".
    std::sort(paths.begin(), paths.end());
    std::string list = "[";
    for (size_t i = 0; i < paths.size(); ++i) list += (i ? " " : "") + paths[i];
    list += "]";
    return event + nul + group_identity + nul + "paths" + nul + list;
  }
  return event + nul + group_identity + nul + HookEntryIdentity(rewritten);
}

// Text for the report, taken from the entry as passed in. When it names several scripts only the
// first is shown, so descriptions need not be unique and should not serve as keys.
std::string NativeHookEntryDescription(const std::string& event, const json::Object& group,
                                       const json::Object& entry) {
  std::vector<std::string> paths = HookEntryScriptPaths(entry);
  return fmt::format("{}[{}]: {}", event, GroupMatcher(group),
                     paths.empty() ? HookEntryIdentity(entry) : paths.front());
}

std::vector<NativeHookExpectation> CollectNativeHookExpectations(
    const std::string& runtime_root, bool project_native,
    const std::vector<HookEvents>& manifests) {
  // The map both deduplicates and orders the result. On a shared identity the later manifest's
  // entry replaces the earlier one.
  std::map<std::string, NativeHookExpectation> byId;
  for (const HookEvents& m : manifests)
    for (const auto& [event, groups] : m)
      for (const auto& group : groups) {
        std::string gid = HookGroupIdentity(group);
        for (const auto& entry : GroupEntries(group))
          byId[NativeHookExpectationIdentity(runtime_root, project_native, event, gid, entry)] =
              NativeHookExpectation{event, GroupMatcher(group), gid, entry,
                                    NativeHookEntryDescription(event, group, entry)};
      }
  std::vector<NativeHookExpectation> out;
  for (auto& [_, e] : byId) out.push_back(std::move(e));
  return out;
}

// Filters out disabled hooks and returns the rest unchanged, still in raw manifest form. If the
// disabled state cannot be read the call fails, since going on without it would report hooks the
// user turned off as missing.
Result<std::vector<NativeHookExpectation>> EnabledNativeHookExpectations(
    const std::string& runtime_root, bool project_native, const std::string& home_option,
    const std::vector<NativeHookExpectation>& expectations) {
  auto home = framework::ResolveZolvaneHome(home_option);
  if (!home.ok()) return Errorf("resolve disabled-hook state: {}", home.error());
  auto disabled = harnessconfig::DisabledHookIdentityKeys(*home);
  if (!disabled.ok()) return Errorf("read disabled-hook state: {}", disabled.error());
  std::vector<NativeHookExpectation> out;
  for (const auto& e : expectations) {
    json::Object rewritten = RewriteNativeHookEntry(runtime_root, project_native, e.entry);
    const json::Value* t = rewritten.Find("type");
    // The disabled key is computed from the entry's identity, so the runner is resolved before the
    // lookup. Here a failure to resolve it ends the whole call.
    if (t && t->is_string() && t->as_string() == "command")
      ZV_TRY_STATUS(MaterializeSettingsHookRunner(rewritten, project_native));
    auto is_disabled = [&](const json::Object& form) {
      return disabled->count(harnessconfig::ClaudeHookIdentityKey(e.event, e.matcher,
                                                                  HookEntryIdentity(form))) > 0;
    };
    // A hook disabled while registered in the form earlier installs wrote
    // is disabled too.
    auto earlier = EarlierUnquotedNativeHookEntry(runtime_root, project_native, e.entry);
    if (is_disabled(rewritten) || (earlier && is_disabled(*earlier))) continue;
    out.push_back(e);
  }
  return out;
}

std::string MissingNativeHookEntrypoint(const std::string& runtime_root,
                                        const json::Object& entry) {
  for (const auto& rel : HookEntryScriptRelPaths(entry)) {
    std::string path = pathx::Join({runtime_root, rel});
    // Lstat does not follow links, so a symlink in the script's place counts as missing, as does a
    // path that cannot be examined. An entry without plugin-root scripts yields "".
    auto info = fsutil::Lstat(path);
    if (!info.ok() || !info->IsRegular()) return path;
  }
  return "";
}

// Takes the raw entry. Only live groups with the same event and group identity are searched, so
// the same hook under another matcher does not count as registered.
bool NativeHookEntryRegistered(const std::string& runtime_root, bool project_native,
                               const std::string& event, const std::string& group_identity,
                               const json::Object& entry, const HookEvents& live) {
  ManagedHookScriptPaths scripts(runtime_root, project_native);
  const bool command = IsCommandType(entry);
  if (command)
    for (const auto& p :
         HookEntryScriptPaths(RewriteNativeHookEntry(runtime_root, project_native, entry)))
      scripts.Add(p);
  auto it = live.find(event);
  if (it == live.end()) return false;
  // Compared only for entries that are not commands; those are never rewritten here and must match
  // exactly.
  const std::string want = HookEntryIdentity(entry);
  for (const auto& group : it->second) {
    if (HookGroupIdentity(group) != group_identity) continue;
    // A command is found by its script, or else (a script the path index
    // does not know, a shell script) in any form the install writes of it:
    // relocated into the project, quoted, its runner resolved.
    std::set<std::string> forms;
    if (command) {
      // Wraps the entry in a one-entry manifest under the live group's matcher. Form keys include
      // event and matcher, so with both equal on each side a key can differ only through what the
      // entry runs.
      json::Object one;
      one.Set("matcher", GroupMatcher(group));
      json::Array hooks;
      hooks.emplace_back(json::Value(entry));
      one.Set("hooks", std::move(hooks));
      forms = RecordedNativeHookForms(runtime_root, project_native, {{event, {one}}});
    }
    for (const auto& e : GroupEntries(group)) {
      if (!command) {
        if (HookEntryIdentity(e) == want) return true;
      } else if (scripts.ContainsAny(HookEntryScriptPaths(e)) ||
                 forms.count(NativeHookFormKey(event, GroupMatcher(group), e)) > 0) {
        return true;
      }
    }
  }
  return false;
}

// An error means the check could not be carried out; a hook that is absent is no error and goes
// into Missing.
Result<NativeHookRegistrationReport> InspectNativeHookRegistrationsWithOptions(
    const std::string& runtime_root, bool project_native, const NativeHookInspectionOptions& opts) {
  NativeHookRegistrationReport r;
  r.ManifestPath = pathx::Join({runtime_root, "hooks", "hooks.json"});
  r.SettingsPath = pathx::Join({runtime_root, "settings.json"});
  std::vector<HookEvents> manifests;
  std::vector<std::string> absent;
  for (const auto& dir : opts.LifecycleRoots) {
    std::string path = NativeHookExpectationsPath(dir);
    ZV_ASSIGN_OR_RETURN(NativeHookExpectations x,
                        ReadNativeHookExpectations(path, pathx::Base(pathx::Clean(dir))));
    if (x.read) {
      manifests.push_back(std::move(x.events));
      r.ExpectationSources.push_back(path);
    } else {
      absent.push_back(path);
    }
  }
  // With two or more roots, one absent record fails the check, because the single fallback
  // manifest is not accepted in place of one of several installs. With one root, an absent record
  // leads to the fallback below.
  if (!absent.empty() && opts.LifecycleRoots.size() > 1) {
    std::sort(absent.begin(), absent.end());
    std::string list;
    for (size_t i = 0; i < absent.size(); ++i) list += (i ? ", " : "") + absent[i];
    return Errorf("native hook expectations missing for coexisting installs: {}", list);
  }
  if (opts.LifecycleRoots.empty() || !absent.empty()) {
    auto fallback = ReadStrictHookManifest(r.ManifestPath);
    if (!fallback.ok()) return Errorf("read fallback native hook manifest: {}", fallback.error());
    manifests.push_back(std::move(fallback).value());
    r.ExpectationSources.push_back(r.ManifestPath);
  }
  ZV_ASSIGN_OR_RETURN(auto expectations,
                      EnabledNativeHookExpectations(
                          runtime_root, project_native, opts.ZolvaneHome,
                          CollectNativeHookExpectations(runtime_root, project_native, manifests)));
  // Counted after deduplication and after disabled hooks are dropped, so it can be lower than the
  // number of manifest entries.
  r.Declared = static_cast<int>(expectations.size());
  std::sort(r.ExpectationSources.begin(), r.ExpectationSources.end());
  // Returning before settings.json is opened means that a missing or malformed file is no error
  // when nothing is expected in it.
  if (expectations.empty()) return r;
  auto data = fsutil::ReadFile(r.SettingsPath);
  if (!data.ok()) return Errorf("read native hook settings: {}", data.error());
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse native hook settings {}: {}", r.SettingsPath, doc.error());
  if (!doc->is_object())
    return Errorf("parse native hook settings {}: json: cannot decode {} as an object",
                  r.SettingsPath, json::TypeName(*doc));
  HookEvents live = ParseClaudeSettingsHooks(doc->Get("hooks"));
  for (const auto& e : expectations) {
    // A missing script is reported in place of the registration check, so each expectation adds at
    // most one line and Missing never outgrows Declared.
    if (std::string missing = MissingNativeHookEntrypoint(runtime_root, e.entry);
        !missing.empty()) {
      r.Missing.push_back("entrypoint missing: " + missing);
      continue;
    }
    if (!NativeHookEntryRegistered(runtime_root, project_native, e.event, e.groupIdentity, e.entry,
                                   live))
      r.Missing.push_back(e.description);
  }
  std::sort(r.Missing.begin(), r.Missing.end());
  return r;
}

}  // namespace zv::claude_code
