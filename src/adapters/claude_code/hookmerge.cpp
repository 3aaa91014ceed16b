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

Result<HookMergeResult> MergeNativeHooksSettings(const ctx::Context&,
                                                 const std::string& runtime_root,
                                                 NativeWritePolicy& policy,
                                                 const std::set<std::string>& owned_paths,
                                                 const framework::EmitRequest& req,
                                                 const HookEvents& prior, bool prior_read) {
  HookMergeResult result;
  if (!KitHasHooks(req)) return result;
  const bool project = req.Destination.IsNative() && req.Destination.IsProject();
  auto doc = json::Decode(req.HookManifest->Bytes());
  if (!doc.ok())
    return Errorf("claude-code emitter: parse hooks manifest for settings: {}", doc.error());
  if (!doc->is_object())
    return Errorf(
        "claude-code emitter: parse hooks manifest for settings: json: cannot decode {} as a "
        "manifest",
        json::TypeName(*doc));
  HookEvents manifest = ParseClaudeSettingsHooks(doc->Get("hooks"));
  if (manifest.empty()) return result;

  std::set<std::string> kit_ids;
  std::map<std::string, std::map<std::string, std::set<std::string>>> non_command;
  ManagedHookScriptPaths managed(runtime_root, project);
  std::vector<std::string> excluded;
  KitHookPlacements registered(runtime_root, project), prior_placements(runtime_root, project),
      manifest_placements(runtime_root, project), always(runtime_root, project);
  std::vector<std::string> node_warnings, prune_warnings, unrecorded;
  std::set<std::string> prune_seen;
  // Current identity of a kit entry -> the identity of its earlier form.
  std::map<std::string, std::string> earlier_ids;

  // A placement holds an entry in its current form and in the form earlier
  // installs wrote, so that a registration in either is found where it sits.
  auto add_placement = [&](KitHookPlacements& p, const std::string& event,
                           const std::string& matcher, const json::Object& e) {
    p.Add(event, matcher, RewriteNativeHookEntryForPlacement(runtime_root, e, project));
    if (auto earlier = EarlierUnquotedNativeHookEntry(runtime_root, project, e))
      p.Add(event, matcher, *earlier);
  };

  for (const auto& [event, groups] : prior)
    for (const auto& g : groups)
      for (const auto& e : GroupEntries(g))
        if (StringMember(e, "type") == "command")
          add_placement(prior_placements, event, GroupMatcher(g), e);

  auto rewrite = [&](const std::string& s) {
    return RewriteClaudeNativeHookCommand(runtime_root, s, project);
  };

  for (auto& [event, groups] : manifest) {
    std::vector<json::Object> kept_groups;
    for (auto& group : groups) {
      const std::string gid = HookGroupIdentity(group);
      const std::string matcher = GroupMatcher(group);
      json::Array kept;
      for (json::Object entry : GroupEntries(group)) {
        std::vector<std::string> rels;
        std::optional<json::Object> earlier;
        const bool is_command =
            StringMember(entry, "type") == "command" && entry.Find("type")->is_string();
        if (is_command) {
          rels = HookEntryScriptRelPaths(entry);
          add_placement(manifest_placements, "", "", entry);
          // The entry as earlier installs wrote it, before paths in the
          // command were quoted for the shell: a registration of it is the
          // kit's too. It names a path, so no runner is materialised in it.
          earlier = EarlierUnquotedNativeHookEntry(runtime_root, project, entry);
          std::vector<std::string> args;
          const bool with_args = HookArgs(entry.Find("args"), &args) && !args.empty();
          entry.Set("command", NativeHookCommandMember(runtime_root, StringMember(entry, "command"),
                                                       project, with_args));
          if (with_args) {
            json::Array a;
            for (const auto& s : args) a.emplace_back(rewrite(s));
            entry.Set("args", std::move(a));
          } else {
            entry.Erase("args");
          }
          std::vector<std::string> aliases;
          const std::string command = StringMember(entry, "command");
          if (IsNodeHookRunner(command) && !IsAbsoluteHookCommand(command))
            aliases = {HookEntryIdentity(entry), HookEntryIdentity(WithCommand(entry, "node")),
                       HookEntryIdentity(WithCommand(entry, "node.exe"))};
          if (Error err = MaterializeSettingsHookRunner(entry, project)) {
            node_warnings.push_back(
                fmt::format("claude-code native hooks: {}: could not resolve a Node.js runtime for "
                            "hook command "
                            "{} ({}); leaving any existing registration for this hook untouched",
                            event, strutil::Quote(command), err.Message()));
            for (const auto& r : rels)
              excluded.push_back(rewrite(std::string(kPluginRootVar) + "/" + r));
            continue;
          }
          // A script that is not this kit's file is not registered, and the
          // report says so instead of listing the event as installed. One
          // another kit installed is that kit's: it is not taken as one of
          // this kit's scripts, so that kit's registration of it stays.
          if (!NativeHookPathsOwned(runtime_root, rels, owned_paths)) {
            bool sibling = false;
            for (const auto& r : rels) {
              const std::string abs = pathx::Join({runtime_root, r});
              if (r.rfind("hooks/", 0) != 0 || owned_paths.count(abs)) continue;
              std::string whose = "a file of yours is there and was kept";
              if (auto o = policy.sharedOwners.find(pathx::Clean(abs));
                  o != policy.sharedOwners.end() && !o->second.empty()) {
                sibling = true;
                whose = "it is kit " + strutil::Quote(*o->second.begin()) + "'s";
              }
              result.unregistered.push_back(fmt::format(
                  "{}: the hook running {} is not registered by this install: {} is not this "
                  "kit's ({})",
                  event, strutil::Quote(r), strutil::Quote(abs), whose));
              result.unregisteredEvents.insert(event);
              break;
            }
            if (sibling) continue;
          }
          kit_ids.insert(aliases.begin(), aliases.end());
          for (const auto& r : rels) {
            std::string s = rewrite(std::string(kPluginRootVar) + "/" + r);
            managed.Add(s);
            json::Object only;
            only.Append("command", s);
            kit_ids.insert(HookEntryIdentity(only));
          }
          kit_ids.insert(HookEntryIdentity(entry));
          if (earlier) {
            kit_ids.insert(HookEntryIdentity(*earlier));
            earlier_ids[HookEntryIdentity(entry)] = HookEntryIdentity(*earlier);
          }
        } else {
          non_command[event][gid].insert(HookEntryIdentity(entry));
        }
        if (!NativeHookPathsOwned(runtime_root, rels, owned_paths)) continue;
        if (is_command) {
          registered.Add(event, matcher, entry);
          if (earlier) registered.Add(event, matcher, *earlier);
        }
        kept.emplace_back(std::move(entry));
      }
      if (kept.empty()) continue;
      group.Set("hooks", std::move(kept));
      kept_groups.push_back(std::move(group));
    }
    if (!kept_groups.empty()) result.unregisteredEvents.erase(event);
    groups = std::move(kept_groups);
  }

  for (const auto& c : AlwaysOwnedHookCommands()) {
    json::Object only;
    only.Append("command", rewrite(c));
    kit_ids.insert(HookEntryIdentity(only));
    always.Add("", "", only);
    if (auto rel = PluginHookScriptRelPath(c))
      managed.Add(rewrite(std::string(kPluginRootVar) + "/" + *rel));
  }

  std::map<std::string, std::string> prior_own;
  for (const auto& [path, hash] : policy.priorHashes)
    if (!policy.sharedHashes.count(pathx::Clean(path))) prior_own[path] = hash;
  managed.AddIndexed(prior_own);
  managed.AddIndexed(policy.pendingHashes);
  for (const auto& s : excluded) managed.Exclude(s);

  std::set<std::string> disabled;
  if (auto home = framework::ResolveZolvaneHome(""); home.ok())
    if (auto keys = harnessconfig::DisabledHookIdentityKeys(*home); keys.ok())
      disabled = std::move(keys).value();
  if (!disabled.empty()) {
    for (auto& [event, groups] : manifest) {
      std::vector<json::Object> left;
      for (auto& group : groups) {
        json::Array entries;
        for (const auto& e : GroupEntries(group)) {
          auto is_disabled = [&](const std::string& id) {
            return disabled.count(
                       harnessconfig::ClaudeHookIdentityKey(event, GroupMatcher(group), id)) > 0;
          };
          // A hook disabled while registered in its earlier form stays off.
          const std::string id = HookEntryIdentity(e);
          auto earlier = earlier_ids.find(id);
          if (is_disabled(id) || (earlier != earlier_ids.end() && is_disabled(earlier->second)))
            continue;
          entries.emplace_back(e);
        }
        if (entries.empty()) continue;
        group.Set("hooks", std::move(entries));
        left.push_back(std::move(group));
      }
      groups = std::move(left);
    }
  }

  const std::string settings_path = pathx::Join({runtime_root, "settings.json"});
  auto settings = LoadClaudeSettingsRaw(settings_path);
  if (!settings.ok())
    return Errorf("claude-code emitter: load settings for hooks: {}", settings.error());
  const json::Value* hooks_member = settings->Find("hooks");
  if (hooks_member && !hooks_member->is_null() && !hooks_member->is_object())
    return Errorf(
        "claude-code emitter: load settings for hooks: settings field {} must be an object",
        strutil::Quote("hooks"));
  // An event the kit registers under must hold a list of hook groups, each
  // an object whose "hooks" is a list: anything else would leave the kit's
  // hook out of a settings file the runtime cannot read, so it is refused.
  if (hooks_member && hooks_member->is_object()) {
    for (const auto& [event, groups] : hooks_member->as_object()) {
      if (!manifest.count(event) || manifest[event].empty()) continue;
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
  }

  const std::set<std::string> prior_forms = RecordedNativeHookForms(runtime_root, project, prior);

  auto prune = [&](const std::string& event, const std::string& matcher, const json::Object& e) {
    if (registered.RegisteredAt(event, matcher, e) || always.RegisteredAnywhere(e)) return;
    if (!prior_read && registered.HasIdentity(e)) {
      unrecorded.push_back(
          RemovedSettingsHook{event, matcher, HookEntryDisplayCommand(e)}.Describe());
      return;
    }
    if (prior_placements.RegisteredAt(event, matcher, e) &&
        (registered.RegisteredAnywhere(e) || !manifest_placements.RegisteredAnywhere(e)))
      return;
    std::string w = registered.PrunedHookWarning(event, matcher, e);
    if (prune_seen.insert(w).second) prune_warnings.push_back(std::move(w));
  };

  json::Object out_hooks;
  if (hooks_member && hooks_member->is_object()) {
    for (const auto& [event, groups] : hooks_member->as_object()) {
      if (!groups.is_array()) {
        out_hooks.Append(event, groups);  // not a list of groups: kept as it was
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
        const std::string gid = HookGroupIdentity(group);
        const std::string matcher = GroupMatcher(group);
        json::Array kept;
        for (const auto& ev : list->as_array()) {
          if (!ev.is_object()) {
            kept.push_back(ev);
            continue;
          }
          const json::Object& e = ev.as_object();
          const std::string id = HookEntryIdentity(e);
          if (non_command.count(event) && non_command[event].count(gid) &&
              non_command[event][gid].count(id))
            continue;
          if (kit_ids.count(id)) {
            prune(event, matcher, e);
            continue;
          }
          if (IsBareNodeHookEntry(e)) continue;
          if (managed.ContainsAny(HookEntryScriptPaths(e))) {
            prune(event, matcher, e);
            continue;
          }
          // The previous install's own registration, by the record of what it
          // wrote, however its command's arguments read: a forced update that
          // changes them must not leave the old line behind.
          if (prior_forms.count(NativeHookFormKey(event, matcher, e))) continue;
          kept.push_back(ev);
        }
        if (kept.empty()) continue;
        json::Object g = group;
        g.Set("hooks", std::move(kept));
        left.emplace_back(std::move(g));
      }
      if (!left.empty() || groups.as_array().empty()) out_hooks.Append(event, std::move(left));
    }
  }
  for (auto& [event, groups] : manifest) {
    if (groups.empty()) continue;
    json::Value* existing = out_hooks.Find(event);
    if (!existing) {
      out_hooks.Append(event, json::Array{});
      existing = out_hooks.Find(event);
    }
    if (!existing->is_array()) continue;  // a foreign member under this event stays as it was
    for (auto& g : groups) existing->as_array().emplace_back(std::move(g));
  }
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
  result.warnings = std::move(node_warnings);
  std::sort(prune_warnings.begin(), prune_warnings.end());
  for (auto& w : prune_warnings) result.warnings.push_back(std::move(w));
  if (std::string u = UnrecordedPlacementsWarning(unrecorded); !u.empty())
    result.warnings.push_back(u);
  return result;
}

}  // namespace zv::claude_code
