/*
 * Compares the hooks that installed Codex kits claim with what Codex is configured to run, and
 * reports the differences as one doctor result. Run first goes through the native kits, gathering
 * counts, problems and detail rows in one NativeHookFindings, then has LegacyRun fill a separate
 * result for kits of the older layout, and finally merges the two. Native problems decide the
 * outcome when there are some; otherwise the legacy result stands, unless it was a skip and native
 * hooks were found registered. The free functions at the top read declared and registered commands
 * and serve the legacy half.
 */
#include "adapters/codex/doctor_hooks.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/doctor_kits.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/codex/emitscope.h"
#include "adapters/codex/hooksdoc.h"
#include "adapters/codex/ownership.h"
#include "adapters/framework/fsx.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "install/doctor/kitdir.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::codex {

// Lstat only decides which sidecar applies: once .codex/hooks.json exists, even as a link, it is
// the one loaded, and a failure to load it does not fall back to the other location.
std::vector<std::string> LoadDeclaredCodexHooks(const std::string& kit_dir) {
  const std::string codex = pathx::Join({kit_dir, ".codex", "hooks.json"});
  auto info = fsutil::Lstat(codex);
  auto got = info.ok() ? doctor::LoadDeclaredHooksFile(codex) : doctor::LoadDeclaredHooks(kit_dir);
  return got.ok() ? *got : std::vector<std::string>{};
}

// An unreadable root gives an empty list and an unreadable group is passed over, so callers that
// must tell a failure from an empty folder have to list the root themselves, as LegacyRun does.
// The deadline is tested once per group, so a group already begun is finished.
std::vector<ScannedCodexKit> ScanCodexHookKits(const ctx::Context& ctx, const std::string& root) {
  std::vector<ScannedCodexKit> out;
  auto groups = framework::ReadDirSorted(root);
  if (!groups.ok()) return out;
  for (const framework::DirEntry& g : *groups) {
    if (ctx.Done()) break;
    if (!g.is_dir) continue;
    const std::string group = pathx::Join({root, g.name});
    auto kits = framework::ReadDirSorted(group);
    if (!kits.ok()) continue;
    for (const framework::DirEntry& k : *kits) {
      if (!k.is_dir) continue;
      ScannedCodexKit kit;
      // The 3 is the length of "zv-": a folder "zv-demo" gives the name "demo", and "demo" stays
      // as it is.
      kit.Name = strutil::HasPrefix(k.name, "zv-") ? k.name.substr(3) : k.name;
      kit.Dir = pathx::Join({group, k.name});
      kit.Commands = LoadDeclaredCodexHooks(kit.Dir);
      out.push_back(std::move(kit));
    }
  }
  return out;
}

// Walks hooks, then event, then the list of groups, then each group's own hooks list, then the
// handler's command. An entry of another shape is skipped without failing the rest, and a command
// registered under two events appears once in the set.
Result<std::set<std::string>> LoadRegisteredCodexHooks(const std::string& config_path) {
  ZV_ASSIGN_OR_RETURN(std::string text, fsutil::ReadFile(config_path));
  auto doc = harnessconfig::DecodeCodexTOML(text);
  if (!doc.ok()) return Errorf("parse {}: {}", config_path, doc.error());
  std::set<std::string> out;
  auto hooks = doc->find("hooks");
  // Having no hooks table is a success with an empty set. The caller then reports the declared
  // commands as not registered, not the configuration as unreadable.
  if (hooks == doc->end() || !hooks->second.IsTable()) return out;
  for (const auto& [event, groups] : *hooks->second.AsTable()) {
    const harnessconfig::TOMLArray* list = groups.AsArray();
    if (list == nullptr) continue;
    for (const auto& group : *list) {
      const harnessconfig::TOMLTable* g = group.AsTable();
      if (g == nullptr) continue;
      auto handlers = g->find("hooks");
      if (handlers == g->end() || handlers->second.AsArray() == nullptr) continue;
      for (const auto& h : *handlers->second.AsArray()) {
        const harnessconfig::TOMLTable* t = h.AsTable();
        if (t == nullptr) continue;
        auto c = t->find("command");
        if (c != t->end() && c->second.AsString() != nullptr && !c->second.AsString()->empty())
          out.insert(*c->second.AsString());
      }
    }
  }
  return out;
}

bool ContainsClaudeOnlyHookVariable(const std::string& command) {
  // Both spellings are needed: in "${CLAUDE_X}/run.sh" a brace follows the dollar sign, so a
  // search for "$CLAUDE_" alone would miss it.
  return command.find("${CLAUDE_") != std::string::npos || command.find("$CLAUDE_") != std::string::npos;
}

std::string CodexHookReinstallCommand(const std::string& kit) {
  return kitguidance::LifecycleCommand("zv kit init", kit, {"--global", "--target", "codex", "--force"});
}

std::string CodexFindingList(const std::string& header, const std::vector<std::string>& items) {
  std::string out = header;
  // With seven items, the first five get a line each and the tail reads "(+ 2 more)"; with exactly
  // five there is no tail. Callers put their items in order beforehand, since the order decides
  // which ones are shown.
  for (size_t i = 0; i < items.size() && i < 5; ++i) out += "\n  " + items[i];
  if (items.size() > 5) out += fmt::format("\n  (+ {} more)", items.size() - 5);
  return out;
}

namespace {

// The value Codex runs hooks by for a root: its own config.toml's
// features.hooks, else (for a project root) the user's; unset is off, since
// Codex runs hooks only when the switch is on.
struct FeatureSwitch {
  std::optional<bool> On;  // nullopt: set to something other than a boolean
  bool Set = false;
  std::string Path;  // where it was read, or the first place looked
  std::string Problem;  // an unreadable configuration
};

// The order of configs is the precedence: the first file that sets features.hooks decides, and
// later ones are not read. A file that does not exist, or that lacks the key, passes the question
// on to the next.
FeatureSwitch ReadHooksSwitch(const std::vector<std::string>& configs) {
  FeatureSwitch out;
  // Preset so that the "not set" message can still name a file when none of them holds the key.
  if (!configs.empty()) out.Path = configs.front();
  for (const std::string& path : configs) {
    auto text = fsutil::ReadFile(path);
    if (!text.ok()) {
      if (fsutil::IsNotExist(text.error())) continue;
      // A file that exists but cannot be read or parsed ends the search. Going on to the next file
      // could report a value that this one overrides.
      out.Problem = fmt::format("read {}: {}", path, text.error().Message());
      return out;
    }
    auto doc = harnessconfig::DecodeCodexTOML(*text);
    if (!doc.ok()) {
      out.Problem = fmt::format("parse {}: {}", path, doc.error().Message());
      return out;
    }
    const harnessconfig::TOMLValue* v = harnessconfig::LookupTOML(*doc, {"features", "hooks"});
    if (v == nullptr) continue;
    out.Set = true;
    out.Path = path;
    // Set is already true here, so a value such as the string "yes" leaves On empty, and the
    // caller reports it as "not true" instead of "not set".
    if (const bool* b = v->AsBool(); b != nullptr) out.On = *b;
    return out;
  }
  return out;
}

// "PreToolUse[Bash] <command>" from an ownership key
// v1:[event, matcher, v1:[command, commandWindows]].
std::string DescribeHookKey(const std::string& key) {
  // For v1:["PreToolUse","Bash","v1:[\"run.sh\",\"\"]"] the prefix is cut, the outer array of
  // three is decoded, and its third string is decoded again in the same way, giving
  // "PreToolUse[Bash] run.sh". A key that does not have the outer form is returned unchanged, so a
  // message can still show it.
  if (!strutil::HasPrefix(key, "v1:")) return key;
  auto doc = json::Decode(key.substr(3));
  if (!doc.ok() || !doc->is_array() || doc->as_array().size() != 3) return key;
  const json::Array& a = doc->as_array();
  std::string command;
  if (a[2].is_string() && strutil::HasPrefix(a[2].as_string(), "v1:")) {
    auto slot = json::Decode(a[2].as_string().substr(3));
    if (slot.ok() && slot->is_array() && !slot->as_array().empty() && slot->as_array()[0].is_string())
      command = slot->as_array()[0].as_string();
  }
  const std::string event = a[0].is_string() ? a[0].as_string() : "";
  const std::string matcher = a[1].is_string() ? a[1].as_string() : "";
  return fmt::format("{}[{}] {}", event, matcher, command);
}

// The ownership keys of every registration in a hooks.json document.
std::set<std::string> RegisteredHookKeys(const json::Value& doc) {
  // The keys are built with CodexHookOwnershipKey so that they can be compared as plain text with
  // the ids in a kit's ownership index. An absent or non-string matcher counts as the empty one,
  // and malformed groups are skipped.
  std::set<std::string> out;
  const json::Value* hooks = doc.is_object() ? doc.Get("hooks") : nullptr;
  if (hooks == nullptr || !hooks->is_object()) return out;
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) continue;
    for (const json::Value& g : groups.as_array()) {
      if (!g.is_object()) continue;
      const json::Value* m = g.Get("matcher");
      const std::string matcher = m != nullptr && m->is_string() ? m->as_string() : "";
      const json::Value* entries = g.Get("hooks");
      if (entries == nullptr || !entries->is_array()) continue;
      for (const json::Value& e : entries->as_array())
        out.insert(CodexHookOwnershipKey(event, matcher, e));
    }
  }
  return out;
}

// Totals over the native kits of one run. Registered counts ownership ids found live, Rows gets
// one object per inspected kit, and FixCmd holds a single command although several kits may have
// problems.
struct NativeHookFindings {
  int Registered = 0;
  std::vector<std::string> Problems;
  std::string FixCmd;
  json::Array Rows;
};

// One native kit's hooks: each registration it owns in its root's
// hooks.json, each hook script it wrote under the root's hooks folder, and
// the switch that lets Codex run them.
void InspectNativeKitHooks(const CodexNativeKit& kit, const std::string& root,
                           const std::vector<std::string>& configs, NativeHookFindings& f) {
  auto index = LoadCodexOwnershipIndex(pathx::Join({kit.LifecycleDir, std::string(kOwnershipIndexFile)}));
  json::Object row;
  row.Set("kit", kit.Name);
  row.Set("scope", kit.Global ? "global" : "project");
  row.Set("codex_root", root);
  // Kept apart from f.Problems until the end, so that the row can carry this kit's own problem
  // count.
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(kit.Label() + ": " + std::move(text)); };
  if (!index.ok()) {
    problem(index.error().Message());
  } else if (!index->HookIDs.empty()) {
    const std::string hooks_path = pathx::Join({root, "hooks.json"});
    row.Set("hooks_json", hooks_path);
    row.Set("declared", static_cast<int64_t>(index->HookIDs.size()));
    auto doc = LoadCodexHooksDocument(hooks_path);
    if (!doc.ok()) {
      problem(doc.error().Message());
    } else {
      const std::set<std::string> live = RegisteredHookKeys(doc->Document);
      for (const std::string& id : index->HookIDs) {
        // A live id is counted even if the kit has other problems. The count matters to Run only
        // when no kit reported one.
        if (live.count(id)) ++f.Registered;
        else problem(fmt::format("{} is not registered in {}", DescribeHookKey(id), hooks_path));
      }
    }
    const std::string scripts = pathx::Join({root, "hooks"});
    for (const std::string& p : index->Paths) {
      // The index may list paths outside the hooks folder; those are not hook scripts and are left
      // alone here.
      if (!CodexPathWithin(p, scripts)) continue;
      // Lstat looks at the entry itself, so a link standing where the script was written is not a
      // regular file and is reported like an absent one.
      auto info = fsutil::Lstat(p);
      if (!info.ok() || !info->IsRegular()) problem(fmt::format("hook script {} is missing", p));
    }
    const FeatureSwitch sw = ReadHooksSwitch(configs);
    // Problem has to be tested first: Set is still false after a failed read, and the next branch
    // would then claim the switch is merely not set.
    if (!sw.Problem.empty())
      problem("cannot read the hooks switch: " + sw.Problem);
    else if (!sw.Set)
      problem(fmt::format("features.hooks is not set in {}, so Codex runs none of the kit's hooks",
                          sw.Path));
    else if (!sw.On.value_or(false))
      problem(fmt::format("features.hooks is not true in {}, so Codex runs none of the kit's hooks",
                          sw.Path));
    row.Set("features_hooks_path", sw.Path);
  }
  row.Set("problems", static_cast<int64_t>(problems.size()));
  // The first kit with a problem supplies the fix and later ones do not replace it. Kits arrive
  // global first, then project, so a global kit's refresh takes precedence.
  if (!problems.empty() && f.FixCmd.empty()) f.FixCmd = kit.RefreshCommand();
  for (std::string& p : problems) f.Problems.push_back(std::move(p));
  // Added for kits without hooks too, which lets Run tell "kits installed but no hooks" from "no
  // native kit at all".
  f.Rows.emplace_back(std::move(row));
}

}  // namespace

// Findings are reported through out. The returned error is used only when the run's context ends
// during the native loop, in which case no partial findings are given.
Error CodexHookRegistrationCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCodexDisabled;
    return {};
  }
  // The kits installed the current way: their registrations live in the
  // Codex root's hooks.json, their scripts in its hooks folder.
  const std::string project = DoctorProjectDir(ProjectDir);
  // An unresolved home is not an error at this point, because project kits can still be checked
  // against the project's own folder.
  auto home = DoctorCodexHome(CodexHome);
  NativeHookFindings f;
  for (const CodexNativeKit& kit : InstalledCodexNativeKits(ctx, ZolvaneHome, project)) {
    if (ctx.Done()) return ctx.Err();
    std::vector<std::string> configs;
    std::string root;
    // A project kit is judged by the project's config.toml first and the user's second; a global
    // kit only by the user's. This push order is the precedence ReadHooksSwitch follows.
    if (!kit.Global) {
      root = ProjectCodexRoot(project);
      configs.push_back(pathx::Join({root, "config.toml"}));
    } else if (home.ok()) {
      root = *home;
    }
    if (home.ok()) configs.push_back(pathx::Join({*home, "config.toml"}));
    if (root.empty()) continue;
    InspectNativeKitHooks(kit, root, configs, f);
  }
  // The legacy half writes to its own result, so that its status and evidence can be weighed
  // against the native findings before anything reaches out.
  doctor::CheckResult legacy;
  LegacyRun(ctx, legacy);
  const bool native_found = !f.Rows.empty();
  if (native_found) legacy.Details["native"] = json::Value(std::move(f.Rows));
  if (!f.Problems.empty()) {
    // Sorted before the list is cut to five, so the same set of problems gives the same text
    // whatever order the kits were scanned in.
    std::sort(f.Problems.begin(), f.Problems.end());
    out.Status = doctor::kWarn;
    out.Evidence = CodexFindingList(fmt::format("{} codex hook problem(s):", f.Problems.size()),
                                    f.Problems);
    out.FixCmd = f.FixCmd;
    out.Details = std::move(legacy.Details);
    // Native problems set the status and the fix command; a legacy warning or failure is added as
    // further text, while a legacy skip or success adds nothing.
    if (legacy.Status == doctor::kWarn || legacy.Status == doctor::kFail)
      out.Evidence += "\n" + legacy.Evidence;
    return {};
  }
  // The legacy result is used when it has something to say, or when no native hook was found
  // registered. If legacy skips and three native ids were live, control falls through to the
  // success below, which reports 3.
  if (legacy.Status != doctor::kSkip || f.Registered == 0) {
    out = std::move(legacy);
    // The move replaces the whole result, and LegacyRun never sets a name, so it has to be set
    // again.
    out.Name = Name();
    // The skip text from LegacyRun speaks only of the older layout. It is replaced when native
    // kits exist, since they were found and simply own no hooks.
    if (out.Status == doctor::kSkip && native_found)
      out.Evidence = "no installed codex kit declares hooks";
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("{} codex hook(s) registered", f.Registered);
  out.Details = std::move(legacy.Details);
  return {};
}

// Each step that settles the outcome returns at once: an unusable skills root, no declared
// commands, Claude-only variables, an unreadable configuration, and last the comparison itself.
void CodexHookRegistrationCheck::LegacyRun(const ctx::Context& ctx, doctor::CheckResult& out) const {
  auto root = DoctorSkillsRoot(SkillsRoot);
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = Errorf("codex_hook_registration: resolve home: {}", root.error()).Message();
    return;
  }
  // The listing is only a probe. ScanCodexHookKits turns a failed listing into an empty result,
  // which would hide the difference between a missing root and an unreadable one.
  if (auto listing = framework::ReadDirSorted(*root); !listing.ok()) {
    if (fsutil::IsNotExist(listing.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = "codex skills root does not exist, no kits installed";
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "codex_hook_registration: read skills root: " + listing.error().Message();
    }
    return;
  }
  std::set<std::string> declared;
  std::map<std::string, std::string> first_kit_of;
  std::vector<std::string> invalid;
  std::string first_kit, first_invalid_kit;
  for (const ScannedCodexKit& kit : ScanCodexHookKits(ctx, *root)) {
    if (!kit.Commands.empty() && !kit.Name.empty() && first_kit.empty()) first_kit = kit.Name;
    for (const std::string& c : kit.Commands) {
      declared.insert(c);
      // emplace keeps the first kit that declared a command, so a command shared by two kits leads
      // to the reinstall of the one scanned first.
      first_kit_of.emplace(c, kit.Name);
      if (ContainsClaudeOnlyHookVariable(c)) {
        // A list, unlike declared: a command that two kits declare is counted and shown twice.
        invalid.push_back(c);
        if (first_invalid_kit.empty() && !kit.Name.empty()) first_invalid_kit = kit.Name;
      }
    }
  }
  if (declared.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no hooks.json sidecar found in any installed codex kit";
    return;
  }
  // The default for the outcomes below; only the branch with nothing missing changes it to OK.
  out.Status = doctor::kWarn;
  // Judged before config.toml is read, because registering such a command would not make it work
  // in Codex.
  if (!invalid.empty()) {
    out.Evidence = CodexFindingList(
        fmt::format("{} declared codex hook command(s) contain Claude Code-only variable(s):",
                    invalid.size()),
        invalid);
    out.FixCmd = CodexHookReinstallCommand(first_invalid_kit);
    return;
  }
  // A placeholder, since a Result needs a value or an error from the start; both branches below
  // overwrite it.
  Result<std::set<std::string>> registered = Error::New("unset");
  auto path = DoctorConfigPath(ConfigPath);
  if (!path.ok())
    registered = Errorf("codex_hook_registration: resolve home: {}", path.error());
  else
    registered = LoadRegisteredCodexHooks(*path);
  if (!registered.ok()) {
    // Set before the evidence, which quotes the command. No single command is at fault here, so
    // the first named kit that declares hooks is used.
    out.FixCmd = CodexHookReinstallCommand(first_kit);
    out.Evidence = fmt::format(
        "codex_hook_registration: config.toml not found or unreadable: {} — run '{}' to register "
        "hooks",
        registered.error().Message(), out.FixCmd);
    return;
  }
  std::vector<std::string> missing;
  // declared is an ordered set, so missing comes out sorted, and its first entry picks the kit
  // whose reinstall is offered.
  for (const std::string& c : declared)
    if (registered->count(c) == 0) missing.push_back(c);
  if (missing.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} codex hook(s) registered", declared.size());
    return;
  }
  out.Evidence = CodexFindingList(
      fmt::format("{} declared codex hook(s) not registered in config.toml:", missing.size()), missing);
  out.FixCmd = CodexHookReinstallCommand(first_kit_of[missing.front()]);
  return;
}

}  // namespace zv::codex
