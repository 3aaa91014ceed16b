#include "adapters/claude_code/hookmerge.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/homes.h"
#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "install/harnessconfig/hooks.h"

namespace zv::claude_code {

namespace {

const std::vector<std::string>& AlwaysOwnedHookCommands() {
  static const std::vector<std::string> v = {
      "${CLAUDE_PLUGIN_ROOT}/hooks/final-subagent-reminder.cjs"};
  return v;
}

bool IsMatcherlessEvent(const std::string& e) {
  return e == "UserPromptSubmit" || e == "Stop" || e == "SubagentStop";
}

std::string StringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool KitHasHooks(const framework::EmitRequest& req) {
  if (!req.Kit || !req.HookManifest) return false;
  auto it = req.Kit->Exports.find("hooks");
  if (it == req.Kit->Exports.end() || !it->second.is_list()) return false;
  for (const auto& e : it->second.as_list()) {
    if (!e.is_map()) continue;
    const kitloader::Value* p = e.Get("path");
    if (p && p->is_string() && !p->as_string().empty()) return true;
  }
  return false;
}

json::Object WithCommand(json::Object entry, const std::string& command) {
  entry.Set("command", command);
  return entry;
}

}  // namespace

json::Object RewriteNativeHookEntry(const std::string& runtime_root, bool project_native,
                                    const json::Object& entry) {
  json::Object out = entry;
  std::vector<std::string> args;
  const bool with_args = HookArgs(entry.Find("args"), &args) && !args.empty();
  out.Set("command", NativeHookCommandMember(runtime_root, StringMember(entry, "command"),
                                             project_native, with_args));
  if (with_args) {
    json::Array a;
    for (const auto& s : args)
      a.emplace_back(RewriteClaudeNativeHookCommand(runtime_root, s, project_native));
    out.Set("args", std::move(a));
  } else {
    out.Erase("args");
  }
  return out;
}

std::optional<json::Object> EarlierUnquotedNativeHookEntry(const std::string& runtime_root,
                                                           bool project_native,
                                                           const json::Object& entry) {
  const std::string command = StringMember(entry, "command");
  std::string unquoted = RewriteClaudeNativeHookCommand(runtime_root, command, project_native);
  if (unquoted == RewriteClaudeNativeHookShellCommand(runtime_root, command, project_native))
    return std::nullopt;
  return WithCommand(RewriteNativeHookEntry(runtime_root, project_native, entry), unquoted);
}

json::Object RewriteNativeHookEntryForPlacement(const std::string& runtime_root,
                                                const json::Object& entry, bool project_native) {
  json::Object out = RewriteNativeHookEntry(runtime_root, project_native, entry);
  if (HookEntryScriptPaths(out).empty()) (void)MaterializeSettingsHookRunner(out, project_native);
  return out;
}

std::string NativeHookFormKey(const std::string& event, const std::string& matcher,
                              const json::Object& entry) {
  std::vector<std::string> words = SplitHookCommand(StringMember(entry, "command"));
  if (!words.empty() && IsNodeHookRunner(words[0])) words[0] = "node";
  std::vector<std::string> args;
  if (HookArgs(entry.Find("args"), &args)) words.insert(words.end(), args.begin(), args.end());
  std::string out = event + std::string(1, '\0') +
                    KitHookPlacements::PlacementMatcher(event, matcher) + std::string(1, '\0');
  for (const auto& w : words) out += w + std::string(1, '\0');
  return out;
}

std::set<std::string> RecordedNativeHookForms(const std::string& runtime_root, bool project_native,
                                              const HookEvents& recorded) {
  std::set<std::string> out;
  for (const auto& [event, groups] : recorded)
    for (const auto& group : groups) {
      const std::string matcher = GroupMatcher(group);
      for (const auto& entry : GroupEntries(group)) {
        if (!StringMember(entry, "type").empty() && StringMember(entry, "type") != "command")
          continue;
        json::Object form = RewriteNativeHookEntry(runtime_root, project_native, entry);
        out.insert(NativeHookFormKey(event, matcher, form));
        if (!MaterializeSettingsHookRunner(form, project_native))
          out.insert(NativeHookFormKey(event, matcher, form));
        if (auto earlier = EarlierUnquotedNativeHookEntry(runtime_root, project_native, entry))
          out.insert(NativeHookFormKey(event, matcher, *earlier));
      }
    }
  return out;
}

std::string HookEntryDisplayCommand(const json::Object& entry) {
  std::string out = StringMember(entry, "command");
  std::vector<std::string> args;
  if (HookArgs(entry.Find("args"), &args))
    for (const auto& a : args) out += " " + a;
  return std::string(strutil::TrimSpace(out));
}

std::string UnrecordedPlacementsWarning(std::vector<std::string> items) {
  if (items.empty()) return "";
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string out = fmt::format(
      "claude-code native hooks: removed {} settings.json registration(s) in Zolvane's own form at "
      "locations the kit no longer uses; the previous install did not record its placements, so "
      "these are most likely older kit placements. If you added one yourself, copy its script to "
      "a new file name (for example my-<name>.cjs) and register that file:",
      items.size());
  for (const auto& i : items) out += "\n  - " + i;
  return out;
}

std::string KitHookPlacements::PlacementMatcher(const std::string& event,
                                                const std::string& matcher) {
  if (IsMatcherlessEvent(event) || strutil::TrimSpace(matcher).empty()) return "*";
  return matcher;
}

void KitHookPlacements::Add(const std::string& event, const std::string& matcher,
                            const json::Object& entry) {
  std::string pm = PlacementMatcher(event, matcher);
  std::string key = event + std::string(1, '\0') + pm;
  auto it = placements_.find(key);
  if (it == placements_.end())
    it = placements_
             .emplace(
                 key,
                 Placement{event, pm, ManagedHookScriptPaths(runtime_root_, project_native_), {}})
             .first;
  it->second.identities.insert(HookEntryIdentity(entry));
  for (const auto& s : HookEntryScriptPaths(entry)) it->second.scripts.Add(s);
}

bool KitHookPlacements::Registers(const Placement& p, const json::Object& entry) {
  if (p.identities.count(HookEntryIdentity(entry))) return true;
  return p.scripts.ContainsAny(HookEntryScriptPaths(entry));
}

bool KitHookPlacements::HasIdentity(const json::Object& entry) const {
  std::string id = HookEntryIdentity(entry);
  for (const auto& [_, p] : placements_)
    if (p.identities.count(id)) return true;
  return false;
}

bool KitHookPlacements::RegisteredAnywhere(const json::Object& entry) const {
  for (const auto& [_, p] : placements_)
    if (Registers(p, entry)) return true;
  return false;
}

bool KitHookPlacements::RegisteredAt(const std::string& event, const std::string& matcher,
                                     const json::Object& entry) const {
  auto it = placements_.find(event + std::string(1, '\0') + PlacementMatcher(event, matcher));
  return it != placements_.end() && Registers(it->second, entry);
}

std::vector<std::string> KitHookPlacements::Describe(const json::Object& entry) const {
  std::vector<std::string> out;
  for (const auto& [_, p] : placements_)
    if (Registers(p, entry))
      out.push_back(fmt::format("{} [matcher {}]", p.event, strutil::Quote(p.matcher)));
  std::sort(out.begin(), out.end());
  return out;
}

std::string KitHookPlacements::PrunedHookWarning(const std::string& event,
                                                 const std::string& matcher,
                                                 const json::Object& entry) const {
  std::vector<std::string> where = Describe(entry);
  std::string reason = "this install does not register that script";
  if (!where.empty()) {
    reason = "the kit registers that script only under ";
    for (size_t i = 0; i < where.size(); ++i) reason += (i ? ", " : "") + where[i];
  }
  RemovedSettingsHook removed{event, matcher, HookEntryDisplayCommand(entry)};
  return fmt::format(
      "claude-code native hooks: removed settings.json registration {}: it runs an Zolvane-managed "
      "hook script and {}. If you added this registration yourself, copy the script to a new file "
      "name (for example my-<name>.cjs) and register that file.",
      removed.Describe(), reason);
}

bool NativeHookPathsOwned(const std::string& runtime_root, const std::vector<std::string>& rels,
                          const std::set<std::string>& owned) {
  for (const auto& r : rels) {
    if (r.rfind("hooks/", 0) != 0) continue;
    if (!owned.count(pathx::Join({runtime_root, r}))) return false;
  }
  return true;
}

bool IsBareNodeHookEntry(const json::Object& entry) {
  std::string c = strutil::ToLower(strutil::TrimSpace(StringMember(entry, "command")));
  if (c != "node" && c != "node.exe") return false;
  std::vector<std::string> args;
  return !HookArgs(entry.Find("args"), &args) || args.empty();
}

namespace {

// The kit's hook manifest, decoded.
Result<HookEvents> KitHookManifest(const framework::EmitRequest& req) {
  auto doc = json::Decode(req.HookManifest->Bytes());
  if (!doc.ok())
    return Errorf("claude-code emitter: parse hooks manifest for settings: {}", doc.error());
  if (!doc->is_object())
    return Errorf(
        "claude-code emitter: parse hooks manifest for settings: json: cannot decode {} as a "
        "manifest",
        json::TypeName(*doc));
  return ParseClaudeSettingsHooks(doc->Get("hooks"));
}

// The settings file's "hooks" member, refused where an event the kit
// registers under does not hold a list of hook groups, each an object whose
// "hooks" is a list: anything else would leave the kit's hook out of a
// settings file the runtime cannot read. Null when there is none.
Result<const json::Value*> SettingsHooks(const SettingsObject& settings,
                                         const std::string& settings_path,
                                         const HookEvents& manifest) {
  const json::Value* hooks = settings.Find("hooks");
  if (hooks && !hooks->is_null() && !hooks->is_object())
    return Errorf(
        "claude-code emitter: load settings for hooks: settings field {} must be an object",
        strutil::Quote("hooks"));
  if (!hooks || !hooks->is_object()) return hooks;
  for (const auto& [event, groups] : hooks->as_object()) {
    auto it = manifest.find(event);
    if (it == manifest.end() || it->second.empty()) continue;
    auto refuse = [&](const std::string& what) {
      return Errorf(
          "claude-code emitter: load settings for hooks: settings field {} {} in {}; fix or "
          "remove it, then install again",
          strutil::Quote("hooks." + event), what, strutil::Quote(settings_path));
    };
    if (!groups.is_array()) return refuse("must be a list of hook groups");
    for (const auto& g : groups.as_array()) {
      if (!g.is_object()) return refuse("holds a hook group that is not an object");
      const json::Value* list = g.Get("hooks");
      if (list != nullptr && !list->is_array())
        return refuse("holds a hook group whose \"hooks\" is not a list");
    }
  }
  return hooks;
}

// Each event's groups with the entries keep() refuses taken out, and the
// groups left empty dropped.
template <typename Keep>
void FilterManifest(HookEvents& manifest, Keep keep) {
  for (auto& [event, groups] : manifest) {
    std::vector<json::Object> left;
    for (auto& group : groups) {
      json::Array entries;
      for (const auto& e : GroupEntries(group))
        if (keep(event, group, e)) entries.emplace_back(e);
      if (entries.empty()) continue;
      group.Set("hooks", std::move(entries));
      left.push_back(std::move(group));
    }
    groups = std::move(left);
  }
}

// The kit's groups after what the user's settings keep, event by event.
void AppendKitGroups(json::Object& hooks, HookEvents& manifest) {
  for (auto& [event, groups] : manifest) {
    if (groups.empty()) continue;
    json::Value* existing = hooks.Find(event);
    if (!existing) {
      hooks.Append(event, json::Array{});
      existing = hooks.Find(event);
    }
    if (!existing->is_array()) continue;  // a foreign member under this event stays as it was
    for (auto& g : groups) existing->as_array().emplace_back(std::move(g));
  }
}

// One merge of a kit's hooks into settings.json: which registrations are
// the kit's (by identity, by script path, by the earlier forms installs
// wrote), where the kit and the earlier install placed them, and the
// warnings gathered on the way.
class NativeHooksMerge {
 public:
  NativeHooksMerge(const std::string& runtime_root, bool project, NativeWritePolicy& policy,
                   const std::set<std::string>& owned_paths, bool prior_read,
                   HookMergeResult& result)
      : root_(runtime_root),
        project_(project),
        policy_(policy),
        owned_(owned_paths),
        priorRead_(prior_read),
        result_(result),
        managed_(runtime_root, project),
        registered_(runtime_root, project),
        priorPlacements_(runtime_root, project),
        manifestPlacements_(runtime_root, project),
        always_(runtime_root, project) {}

  // Where the previous install registered its command entries.
  void PlacePrior(const HookEvents& prior) {
    for (const auto& [event, groups] : prior)
      for (const auto& g : groups)
        for (const auto& e : GroupEntries(g))
          if (StringMember(e, "type") == "command")
            Place(priorPlacements_, event, GroupMatcher(g), e);
  }

  // Rewrites the manifest's entries to this home and claims them as the
  // kit's; the entries this install does not register are left out.
  void ClaimManifest(HookEvents& manifest) {
    for (auto& [event, groups] : manifest) {
      std::vector<json::Object> kept_groups;
      for (auto& group : groups) {
        json::Array kept;
        for (json::Object entry : GroupEntries(group))
          if (ClaimEntry(event, group, entry)) kept.emplace_back(std::move(entry));
        if (kept.empty()) continue;
        group.Set("hooks", std::move(kept));
        kept_groups.push_back(std::move(group));
      }
      if (!kept_groups.empty()) result_.unregisteredEvents.erase(event);
      groups = std::move(kept_groups);
    }
  }

  // The scripts every kit install owns, and the scripts this install and
  // the ones it follows wrote.
  void ClaimAlwaysOwnedAndRecorded() {
    for (const auto& c : AlwaysOwnedHookCommands()) {
      json::Object only;
      only.Append("command", Rewrite(c));
      kitIds_.insert(HookEntryIdentity(only));
      always_.Add("", "", only);
      if (auto rel = PluginHookScriptRelPath(c)) managed_.Add(PluginScript(*rel));
    }
    std::map<std::string, std::string> prior_own;
    for (const auto& [path, hash] : policy_.priorHashes)
      if (!policy_.sharedHashes.count(pathx::Clean(path))) prior_own[path] = hash;
    managed_.AddIndexed(prior_own);
    managed_.AddIndexed(policy_.pendingHashes);
    for (const auto& s : excluded_) managed_.Exclude(s);
  }

  // Takes out the kit's hooks the user disabled; one disabled while
  // registered in its earlier form stays off.
  void DropDisabled(HookEvents& manifest) const {
    std::set<std::string> disabled;
    if (auto home = framework::ResolveZolvaneHome(""); home.ok())
      if (auto keys = harnessconfig::DisabledHookIdentityKeys(*home); keys.ok())
        disabled = std::move(keys).value();
    if (disabled.empty()) return;
    FilterManifest(manifest, [&](const std::string& event, const json::Object& group,
                                 const json::Object& e) {
      auto is_disabled = [&](const std::string& id) {
        return disabled.count(
                   harnessconfig::ClaudeHookIdentityKey(event, GroupMatcher(group), id)) > 0;
      };
      const std::string id = HookEntryIdentity(e);
      auto earlier = earlierIds_.find(id);
      return !is_disabled(id) && (earlier == earlierIds_.end() || !is_disabled(earlier->second));
    });
  }

  // The user's registrations in hooks, with the kit's own (this install's,
  // the ones it replaces, a bare node) taken out; a group or an event left
  // empty goes, one the user left empty stays.
  json::Object UserHooks(const json::Value* hooks, const std::set<std::string>& prior_forms) {
    json::Object out;
    if (!hooks || !hooks->is_object()) return out;
    for (const auto& [event, groups] : hooks->as_object()) {
      if (!groups.is_array()) {
        out.Append(event, groups);  // not a list of groups: kept as it was
        continue;
      }
      json::Array left;
      for (const auto& gv : groups.as_array()) {
        const json::Value* list = gv.is_object() ? gv.Get("hooks") : nullptr;
        // Not a group this merge reads, or one with no entries to take out:
        // the user's, kept as it was.
        if (!list || !list->is_array() || list->as_array().empty()) {
          left.push_back(gv);
          continue;
        }
        const json::Object& group = gv.as_object();
        json::Array kept;
        for (const auto& ev : list->as_array())
          if (!ev.is_object() || KeepsUserEntry(event, group, ev.as_object(), prior_forms))
            kept.push_back(ev);
        if (kept.empty()) continue;
        json::Object g = group;
        g.Set("hooks", std::move(kept));
        left.emplace_back(std::move(g));
      }
      if (!left.empty() || groups.as_array().empty()) out.Append(event, std::move(left));
    }
    return out;
  }

  // The warnings in the order they are read: Node first, then the pruned
  // registrations sorted, then the unrecorded ones in one line.
  void Report() {
    result_.warnings = std::move(nodeWarnings_);
    std::sort(pruneWarnings_.begin(), pruneWarnings_.end());
    for (auto& w : pruneWarnings_) result_.warnings.push_back(std::move(w));
    if (std::string u = UnrecordedPlacementsWarning(unrecorded_); !u.empty())
      result_.warnings.push_back(u);
  }

 private:
  std::string Rewrite(const std::string& s) const {
    return RewriteClaudeNativeHookCommand(root_, s, project_);
  }
  std::string PluginScript(const std::string& rel) const {
    return Rewrite(std::string(kPluginRootVar) + "/" + rel);
  }

  // A placement holds an entry in its current form and in the form earlier
  // installs wrote, so that a registration in either is found where it sits.
  void Place(KitHookPlacements& p, const std::string& event, const std::string& matcher,
             const json::Object& e) const {
    p.Add(event, matcher, RewriteNativeHookEntryForPlacement(root_, e, project_));
    if (auto earlier = EarlierUnquotedNativeHookEntry(root_, project_, e))
      p.Add(event, matcher, *earlier);
  }

  // One manifest entry: rewritten and claimed when it is a command, kept
  // when this install registers it.
  bool ClaimEntry(const std::string& event, const json::Object& group, json::Object& entry) {
    const bool is_command =
        StringMember(entry, "type") == "command" && entry.Find("type")->is_string();
    if (!is_command) {
      nonCommand_[event][HookGroupIdentity(group)].insert(HookEntryIdentity(entry));
      return true;
    }
    const std::vector<std::string> rels = HookEntryScriptRelPaths(entry);
    Place(manifestPlacements_, "", "", entry);
    // The entry as earlier installs wrote it, before paths in the command
    // were quoted for the shell: a registration of it is the kit's too. It
    // names a path, so no runner is materialised in it.
    const std::optional<json::Object> earlier =
        EarlierUnquotedNativeHookEntry(root_, project_, entry);
    const std::vector<std::string> aliases = RewriteCommand(entry);
    const std::string command = StringMember(entry, "command");
    if (Error err = MaterializeSettingsHookRunner(entry, project_)) {
      nodeWarnings_.push_back(
          fmt::format("claude-code native hooks: {}: could not resolve a Node.js runtime for "
                      "hook command "
                      "{} ({}); leaving any existing registration for this hook untouched",
                      event, strutil::Quote(command), err.Message()));
      for (const auto& r : rels) excluded_.push_back(PluginScript(r));
      return false;
    }
    const bool owned = NativeHookPathsOwned(root_, rels, owned_);
    if (!owned && NotRegistered(event, rels)) return false;
    kitIds_.insert(aliases.begin(), aliases.end());
    for (const auto& r : rels) {
      std::string s = PluginScript(r);
      managed_.Add(s);
      json::Object only;
      only.Append("command", s);
      kitIds_.insert(HookEntryIdentity(only));
    }
    kitIds_.insert(HookEntryIdentity(entry));
    if (earlier) {
      kitIds_.insert(HookEntryIdentity(*earlier));
      earlierIds_[HookEntryIdentity(entry)] = HookEntryIdentity(*earlier);
    }
    if (!owned) return false;
    const std::string matcher = GroupMatcher(group);
    registered_.Add(event, matcher, entry);
    if (earlier) registered_.Add(event, matcher, *earlier);
    return true;
  }

  // Sets the entry's command and arguments to this home's; returns the
  // identities a relative Node runner also goes by before it is resolved.
  std::vector<std::string> RewriteCommand(json::Object& entry) const {
    std::vector<std::string> args;
    const bool with_args = HookArgs(entry.Find("args"), &args) && !args.empty();
    entry.Set("command",
              NativeHookCommandMember(root_, StringMember(entry, "command"), project_, with_args));
    if (with_args) {
      json::Array a;
      for (const auto& s : args) a.emplace_back(Rewrite(s));
      entry.Set("args", std::move(a));
    } else {
      entry.Erase("args");
    }
    const std::string command = StringMember(entry, "command");
    if (!IsNodeHookRunner(command) || IsAbsoluteHookCommand(command)) return {};
    return {HookEntryIdentity(entry), HookEntryIdentity(WithCommand(entry, "node")),
            HookEntryIdentity(WithCommand(entry, "node.exe"))};
  }

  // A script that is not this kit's file is not registered, and the report
  // says so instead of listing the event as installed. One another kit
  // installed is that kit's: it is not taken as one of this kit's scripts,
  // so that kit's registration of it stays (true: the entry is dropped).
  bool NotRegistered(const std::string& event, const std::vector<std::string>& rels) {
    for (const auto& r : rels) {
      const std::string abs = pathx::Join({root_, r});
      if (r.rfind("hooks/", 0) != 0 || owned_.count(abs)) continue;
      bool sibling = false;
      std::string whose = "a file of yours is there and was kept";
      if (auto o = policy_.sharedOwners.find(pathx::Clean(abs));
          o != policy_.sharedOwners.end() && !o->second.empty()) {
        sibling = true;
        whose = "it is kit " + strutil::Quote(*o->second.begin()) + "'s";
      }
      result_.unregistered.push_back(
          fmt::format("{}: the hook running {} is not registered by this install: {} is not this "
                      "kit's ({})",
                      event, strutil::Quote(r), strutil::Quote(abs), whose));
      result_.unregisteredEvents.insert(event);
      return sibling;
    }
    return false;
  }

  // Whether a user's entry stays: not one of the kit's non-command entries,
  // not the kit's by identity or script, not a bare node, and not the
  // previous install's own by the record of what it wrote (however its
  // arguments read: a forced update that changes them must not leave the
  // old line behind).
  bool KeepsUserEntry(const std::string& event, const json::Object& group, const json::Object& e,
                      const std::set<std::string>& prior_forms) {
    const std::string id = HookEntryIdentity(e);
    const std::string matcher = GroupMatcher(group);
    if (auto ev = nonCommand_.find(event); ev != nonCommand_.end())
      if (auto g = ev->second.find(HookGroupIdentity(group));
          g != ev->second.end() && g->second.count(id))
        return false;
    if (kitIds_.count(id)) {
      Prune(event, matcher, e);
      return false;
    }
    if (IsBareNodeHookEntry(e)) return false;
    if (managed_.ContainsAny(HookEntryScriptPaths(e))) {
      Prune(event, matcher, e);
      return false;
    }
    return !prior_forms.count(NativeHookFormKey(event, matcher, e));
  }

  // A kit registration taken out of the user's settings: said once, unless
  // it is where this install or the previous one put it.
  void Prune(const std::string& event, const std::string& matcher, const json::Object& e) {
    if (registered_.RegisteredAt(event, matcher, e) || always_.RegisteredAnywhere(e)) return;
    if (!priorRead_ && registered_.HasIdentity(e)) {
      unrecorded_.push_back(
          RemovedSettingsHook{event, matcher, HookEntryDisplayCommand(e)}.Describe());
      return;
    }
    if (priorPlacements_.RegisteredAt(event, matcher, e) &&
        (registered_.RegisteredAnywhere(e) || !manifestPlacements_.RegisteredAnywhere(e)))
      return;
    std::string w = registered_.PrunedHookWarning(event, matcher, e);
    if (pruneSeen_.insert(w).second) pruneWarnings_.push_back(std::move(w));
  }

  const std::string& root_;
  const bool project_;
  NativeWritePolicy& policy_;
  const std::set<std::string>& owned_;
  const bool priorRead_;
  HookMergeResult& result_;
  // The identities of the kit's entries, and its non-command entries by
  // event and group.
  std::set<std::string> kitIds_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> nonCommand_;
  // Current identity of a kit entry -> the identity of its earlier form.
  std::map<std::string, std::string> earlierIds_;
  ManagedHookScriptPaths managed_;
  std::vector<std::string> excluded_;
  KitHookPlacements registered_, priorPlacements_, manifestPlacements_, always_;
  std::vector<std::string> nodeWarnings_, pruneWarnings_, unrecorded_;
  std::set<std::string> pruneSeen_;
};

}  // namespace

bool DropsPriorHooks(const HookEvents& prior, bool prior_read) {
  return prior_read && !prior.empty();
}

bool MergesHooksIntoSettings(const framework::EmitRequest& req) {
  if (!KitHasHooks(req)) return false;
  auto manifest = KitHookManifest(req);
  return !manifest.ok() || !manifest->empty();
}

Result<HookMergeResult> MergeNativeHooksSettings(const ctx::Context&,
                                                 const std::string& runtime_root,
                                                 NativeWritePolicy& policy,
                                                 const std::set<std::string>& owned_paths,
                                                 const framework::EmitRequest& req,
                                                 const HookEvents& prior, bool prior_read) {
  HookMergeResult result;
  const bool project = req.Destination.IsNative() && req.Destination.IsProject();
  HookEvents manifest;
  if (KitHasHooks(req)) {
    ZV_ASSIGN_OR_RETURN(manifest, KitHookManifest(req));
  }
  // A kit that registers no hooks now still takes out the ones its
  // previous install registered: left in, they would run scripts this
  // install removes.
  const bool only_prior = manifest.empty();
  if (only_prior && !DropsPriorHooks(prior, prior_read)) return result;

  NativeHooksMerge merge(runtime_root, project, policy, owned_paths, prior_read, result);
  merge.PlacePrior(prior);
  merge.ClaimManifest(manifest);
  merge.ClaimAlwaysOwnedAndRecorded();
  merge.DropDisabled(manifest);

  const std::string settings_path = pathx::Join({runtime_root, "settings.json"});
  auto settings = LoadClaudeSettingsRaw(settings_path);
  if (!settings.ok())
    return Errorf("claude-code emitter: load settings for hooks: {}", settings.error());
  // Nothing to take out of a file without hooks, or with hooks of a shape
  // no install wrote: it stays as the user keeps it.
  const json::Value* live = settings->Find("hooks");
  if (only_prior && (live == nullptr || !live->is_object())) return result;
  ZV_ASSIGN_OR_RETURN(const json::Value* hooks, SettingsHooks(*settings, settings_path, manifest));
  json::Object out_hooks =
      merge.UserHooks(hooks, RecordedNativeHookForms(runtime_root, project, prior));
  if (only_prior && json::Value(out_hooks) == *hooks) return result;
  AppendKitGroups(out_hooks, manifest);
  SettingsObject next = *settings;
  if (out_hooks.empty())
    next.Erase("hooks");
  else
    next.Set("hooks", std::move(out_hooks));

  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.keep_invalid_utf8 = true;
  opts.trailing_newline = true;
  std::string bytes = json::Encode(SortedMembers(json::Value(std::move(next))), opts);
  if (Error err = policy.MkdirParent(settings_path))
    return Errorf("claude-code emitter: mkdir settings dir: {}", err);
  if (Error err = policy.WriteStructured(settings_path, bytes, 0600))
    return Errorf("claude-code emitter: write settings hooks: {}", err);
  result.written = 1;
  merge.Report();
  return result;
}

}  // namespace zv::claude_code
