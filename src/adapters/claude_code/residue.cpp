/*
 * Finds hooks and a status line in settings.json that look like shipped ones but that no installed
 * kit accounts for. The inspection loads the settings, collects the hooks each lifecycle folder
 * expects, and indexes them by event and group identity. Each recognised settings hook then tries
 * to use up one expectation; what is left over is reported unless its scripts lie elsewhere. The
 * list of shipped script names is process-wide and guarded by a mutex.
 */
#include "adapters/claude_code/residue.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/hookidentity.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/hookregistrations.h"
#include "adapters/claude_code/textx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

namespace {

std::mutex g_names_mu;
// Callers must hold g_names_mu.
std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}

// Commands are lowered before matching, so a shipped script name must be in lower case to be
// found.
std::string NormalizeCommandPath(const std::string& s) {
  return strutil::ToLower(ForwardSlashes(s));
}

// grouped separates a bare entry from one whose group has an empty identity.
struct RegisteredHookEntry {
  std::string groupIdentity;
  bool grouped = false;
  json::Object entry;
};

// Accepts both shapes: an element with its own command, and a group holding entries. Malformed
// elements are skipped. Each returned entry has a string command, which the inspection relies on
// when it reads the command without a check.
std::vector<RegisteredHookEntry> FlattenSettingsHookEntries(const json::Value& v) {
  std::vector<RegisteredHookEntry> out;
  if (!v.is_array()) return out;
  for (const auto& el : v.as_array()) {
    if (!el.is_object()) continue;
    const json::Object& o = el.as_object();
    if (const json::Value* c = o.Find("command"); c && c->is_string()) {
      out.push_back({"", false, o});
      continue;
    }
    std::string gid = HookGroupIdentity(o);
    for (const auto& e : GroupEntries(o))
      if (const json::Value* c = e.Find("command"); c && c->is_string())
        out.push_back({gid, true, e});
  }
  return out;
}

// consumed limits an expectation to one registration.
struct OwnedNativeHook {
  ManagedHookScriptPaths paths;
  bool consumed = false;
};

// Accepts "/opt/x.cjs", "C:/x.cjs" and "C:\x.cjs", but not "C:x.cjs" or "hooks/x.cjs".
bool IsAbsoluteScript(const std::string& p) {
  if (!p.empty() && p[0] == '/') return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

// True only when at least one script is found and all of them are absolute and outside prefix. A
// single relative script gives false, since its location is unknown, and so does an entry with no
// script.
bool ScriptsOutsideHooksRoot(const json::Object& entry, const std::string& prefix) {
  std::vector<std::string> candidates;
  const json::Value* c = entry.Find("command");
  if (c && c->is_string()) candidates = SplitHookCommand(c->as_string());
  std::vector<std::string> args;
  if (HookArgs(entry.Find("args"), &args))
    candidates.insert(candidates.end(), args.begin(), args.end());
  bool any = false;
  for (const auto& cand : candidates) {
    std::string n = NormalizeHookScriptPath(cand);
    if (!IsCJSRegistrationPath(n)) continue;
    any = true;
    if (!IsAbsoluteScript(n) || n.rfind(prefix, 0) == 0) return false;
  }
  return any;
}

}  // namespace

const std::vector<std::string>& ShippedHookScriptNames() {
  std::lock_guard<std::mutex> l(g_names_mu);
  return Names();
}

void SetShippedHookScriptNamesForTesting(std::vector<std::string> names) {
  std::lock_guard<std::mutex> l(g_names_mu);
  Names() = std::move(names);
}

bool IsQuillmereHookCommand(const std::string& command) {
  std::string n = NormalizeCommandPath(command);
  if (n.find(".claude/hooks/") == std::string::npos) return false;
  for (const auto& name : ShippedHookScriptNames())
    if (n.find(".claude/hooks/" + name) != std::string::npos) return true;
  return false;
}

// Besides the path under .claude, a bare name, a name after a space and a path ending in the name
// count. "node statusline.cjs" matches, while "/x/statusline.cjs --a" does not.
bool IsQuillmereStatusLine(const json::Value* v) {
  if (!v || !v->is_object()) return false;
  const json::Value* c = v->Get("command");
  if (!c || !c->is_string()) return false;
  std::string n = NormalizeCommandPath(c->as_string());
  const std::string tail = "/statusline.cjs";
  return n.find(".claude/statusline.cjs") != std::string::npos ||
         n.find(" statusline.cjs") != std::string::npos ||
         (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) ||
         n == "statusline.cjs";
}

Result<std::optional<SettingsObject>> LoadClaudeSettingsForResidue(const std::string& path) {
  auto info = fsutil::Stat(path);
  if (!info.ok()) {
    // A missing file is an empty result, not an error; other stat failures are reported.
    if (fsutil::IsNotExist(info.error())) return std::optional<SettingsObject>();
    return Errorf("plugin activation: stat settings.json: {}", info.error());
  }
  auto s = LoadClaudeSettingsRaw(path);
  if (!s.ok()) return Errorf("plugin activation: load settings.json: {}", s.error());
  return std::optional<SettingsObject>(std::move(s).value());
}

Result<QuillmereResidue> InspectQuillmereSettingsResidue(
    const std::string& claude_home, const std::vector<std::string>& lifecycle_dirs) {
  QuillmereResidue out;
  ZV_ASSIGN_OR_RETURN(auto settings,
                      LoadClaudeSettingsForResidue(pathx::Join({claude_home, "settings.json"})));
  if (!settings) return out;
  out.StatusLine =
      settings->Find("statusLine") && IsQuillmereStatusLine(settings->Find("statusLine"));

  std::vector<HookEvents> manifests;
  for (const auto& dir : lifecycle_dirs) {
    std::string kit = pathx::Base(pathx::Clean(dir));
    auto x = ReadNativeHookExpectations(NativeHookExpectationsPath(dir), kit);
    // Without readable expectations this kit's hooks cannot be claimed, so the kit is named for
    // the caller.
    if (!x.ok() || !x->read) {
      out.UnidentifiedKits.push_back(kit);
      continue;
    }
    manifests.push_back(std::move(x->events));
  }
  if (!out.UnidentifiedKits.empty()) {
    auto m = ReadStrictHookManifest(pathx::Join({claude_home, "hooks", "hooks.json"}));
    if (m.ok()) {
      manifests.push_back(std::move(m).value());
      // With a single lifecycle folder the shared manifest can stand in for its expectations. With
      // several, it does not tell which kit is covered, so the names stay listed.
      if (lifecycle_dirs.size() <= 1) out.UnidentifiedKits.clear();
    }
  }
  // Each key holds a list because expectations can share an event and group. Two equal
  // registrations against one expectation leave the second unclaimed.
  std::map<std::pair<std::string, std::string>, std::vector<OwnedNativeHook>> owned;
  for (const auto& e : CollectNativeHookExpectations(claude_home, false, manifests)) {
    OwnedNativeHook h{ManagedHookScriptPaths(claude_home, false), false};
    for (const auto& p : HookEntryScriptPaths(RewriteNativeHookEntry(claude_home, false, e.entry)))
      h.paths.Add(p);
    owned[{e.event, e.groupIdentity}].push_back(std::move(h));
  }
  std::string root = NormalizeHookScriptPath(claude_home);
  // Dropping the final slash avoids a double one in prefix; the slash after "hooks" keeps a
  // sibling such as "hooks-old" from matching.
  if (!root.empty() && root.back() == '/') root.pop_back();
  const std::string prefix = root + "/hooks/";

  const json::Value* hooks = settings->Find("hooks");
  if (hooks && hooks->is_object()) {
    std::map<std::string, const json::Value*> events;
    for (const auto& [k, v] : hooks->as_object()) events[k] = &v;
    for (const auto& [event, value] : events) {
      for (const auto& reg : FlattenSettingsHookEntries(*value)) {
        const std::string command = reg.entry.Find("command")->as_string();
        if (command.empty() || !IsQuillmereHookCommand(command)) continue;
        bool claimed = false;
        // Expectations are keyed by group, so an ungrouped registration cannot be claimed.
        if (reg.grouped) {
          auto it = owned.find({event, reg.groupIdentity});
          if (it != owned.end()) {
            std::vector<std::string> scripts = HookEntryScriptPaths(reg.entry);
            for (auto& h : it->second) {
              if (h.consumed || !h.paths.ContainsAny(scripts)) continue;
              h.consumed = claimed = true;
              break;
            }
          }
        }
        // A hook whose scripts are all absolute and outside this home's hooks folder is not
        // counted as residue here.
        if (claimed || ScriptsOutsideHooksRoot(reg.entry, prefix)) continue;
        out.Hooks.push_back({event, command});
      }
    }
  }
  // Orders by event, then command, so the result does not depend on the order in the settings.
  std::sort(out.Hooks.begin(), out.Hooks.end(), [](const auto& a, const auto& b) {
    return a.Event != b.Event ? a.Event < b.Event : a.Command < b.Command;
  });
  return out;
}

}  // namespace zv::claude_code
