#include "adapters/cursor/hooks.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/cursor/configfile.h"
#include "adapters/cursor/emission.h"
#include "adapters/hookrefs/kitmodel.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

// Manifest event to Cursor event; an empty target has no equivalent.
const std::vector<std::pair<std::string, std::string>>& EventTable() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"PreToolUse", "preToolUse"},
      {"PostToolUse", "postToolUse"},
      {"PostToolUseFailure", "postToolUseFailure"},
      {"UserPromptSubmit", "beforeSubmitPrompt"},
      {"SessionStart", "sessionStart"},
      {"SessionEnd", "sessionEnd"},
      {"SubagentStart", "subagentStart"},
      {"SubagentStop", "subagentStop"},
      {"PreCompact", "preCompact"},
      {"Stop", "stop"},
      {"Notification", ""},
  };
  return t;
}

const std::vector<std::pair<std::string, std::string>>& LegacyTable() {
  static const std::vector<std::pair<std::string, std::string>> t = {
      {"onCursorPreToolUse", "preToolUse"},
      {"onCursorPostToolUse", "postToolUse"},
      {"onCursorStop", "stop"},
  };
  return t;
}

// Formerly `lookup`.
const std::string* FindIn(const std::vector<std::pair<std::string, std::string>>& t,
                          const std::string& name) {
  for (const auto& [k, v] : t)
    if (k == name) return &v;
  return nullptr;
}

json::Value SortedMembers(const json::Value& v) {
  if (v.is_array()) {
    json::Array a;
    for (const json::Value& e : v.as_array()) a.push_back(SortedMembers(e));
    return json::Value(std::move(a));
  }
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, e] : v.as_object()) o.Set(k, SortedMembers(e));
    o.SortKeys();
    return json::Value(std::move(o));
  }
  return v;
}

std::string CommandOf(const json::Value& entry) {
  const json::Value* c = entry.Get("command");
  return c != nullptr && c->is_string() ? c->as_string() : std::string();
}

std::vector<std::string> ArgsOf(const json::Value& entry) {
  std::vector<std::string> out;
  const json::Value* a = entry.Get("args");
  if (a == nullptr || !a->is_array()) return out;
  for (const json::Value& e : a->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

std::string LegacyKey(const std::string& event, const json::Value& entry) {
  std::vector<std::string> parts;
  if (!event.empty()) parts.push_back(event);
  parts.push_back(CommandOf(entry));
  for (const std::string& a : ArgsOf(entry)) parts.push_back(a);
  return strutil::Join(parts, "|");
}

std::string LegacyOwnershipKey(const std::string& event, const json::Value& entry) {
  std::vector<std::string> parts{event, CommandOf(entry)};
  for (const std::string& a : ArgsOf(entry)) parts.push_back(a);
  return strutil::Join(parts, "|");
}

std::string RewriteHookRoot(std::string text, const std::string& root) {
  text = strutil::ReplaceAll(text, "${CLAUDE_PLUGIN_ROOT}/hooks", root);
  return strutil::ReplaceAll(text, "$CLAUDE_PLUGIN_ROOT/hooks", root);
}

// The ownership tests of one stored entry under its event.
struct Ownership {
  const Emission& em;
  std::vector<std::string> keys;

  std::string Recorded() const {
    for (const std::string& k : keys) {
      auto it = em.Prior.HookHashes.find(k);
      if (it != em.Prior.HookHashes.end() && !it->second.empty()) return it->second;
    }
    return "";
  }
  bool Listed() const {
    for (const std::string& k : keys)
      if (std::find(em.Prior.HookIDs.begin(), em.Prior.HookIDs.end(), k) != em.Prior.HookIDs.end())
        return true;
    return false;
  }
  bool SiblingOwns(const std::string& hash) const {
    for (const std::string& k : keys)
      if (!k.empty() && em.Siblings.Hooks.Owns(k, hash)) return true;
    return false;
  }
  bool SiblingUnresolved() const {
    for (const std::string& k : keys)
      if (em.Siblings.Hooks.IsBare(k)) return true;
    return false;
  }
  bool SiblingClaims() const {
    for (const std::string& k : keys)
      if (em.Siblings.Hooks.Claims(k)) return true;
    return false;
  }
};

Ownership OwnershipOf(const Emission& em, const std::string& event, const json::Value& entry) {
  return Ownership{em, HookOwnershipKeys(event, entry)};
}

// The stored events after mapping their names to Cursor's; collisions of
// two lists are joined, anything else stays under its own name.
json::Object NormalizeStoredHookEvents(const json::Object& events, bool* changed,
                                       std::vector<std::string>* warnings) {
  json::Object out;
  for (const auto& [name, value] : events) {
    std::string target = name;
    if (const std::string* t = FindIn(EventTable(), name); t != nullptr && !t->empty())
      target = *t;
    else if (const std::string* l = FindIn(LegacyTable(), name))
      target = *l;
    json::Value* there = out.Find(target);
    if (there == nullptr) {
      if (target != name) *changed = true;
      out.Append(target, value);
      continue;
    }
    if (there->is_array() && value.is_array()) {
      for (const json::Value& e : value.as_array()) there->as_array().push_back(e);
      *changed = true;
      continue;
    }
    warnings->push_back(fmt::format(
        "cursor: existing hooks.json event {} cannot be joined with {}; left under its own name",
        Quote(name), Quote(target)));
    out.Append(name, value);
  }
  return out;
}

struct StoredHooks {
  json::Object doc;
  json::Object events;
  bool changed = false;
};

// The events object of the stored document; nullopt (with a warning) when
// the merge must leave the file alone.
std::optional<StoredHooks> ExistingHookEvents(json::Object doc,
                                              std::vector<std::string>* warnings) {
  StoredHooks s;
  if (const json::Value* hooks = doc.Find("hooks")) {
    if (!hooks->is_object()) {
      warnings->push_back(
          "cursor: existing hooks.json has a non-object hooks field \u2014 skipping merge");
      return std::nullopt;
    }
    s.events = NormalizeStoredHookEvents(hooks->as_object(), &s.changed, warnings);
    s.doc = std::move(doc);
    return s;
  }
  json::Object moved;
  json::Object rest;
  for (const auto& [name, value] : doc) {
    if (FindIn(EventTable(), name) != nullptr || FindIn(LegacyTable(), name) != nullptr) {
      moved.Append(name, value);
      s.changed = true;
    } else {
      rest.Append(name, value);
    }
  }
  s.events = NormalizeStoredHookEvents(moved, &s.changed, warnings);
  s.doc = std::move(rest);
  return s;
}

// The desired entries by Cursor event, or nullopt when the hooks.json merge
// is skipped (with the warning saying why).
Result<std::optional<std::map<std::string, std::vector<json::Value>>>> DesiredEntries(
    Emission& em, std::vector<std::string>* warnings) {
  using Desired = std::map<std::string, std::vector<json::Value>>;
  hookrefs::DocumentPtr manifest;
  if (em.Req.HooksPrepared) {
    manifest = em.Req.HookManifest;
  } else {
    auto loaded = hookrefs::LoadEffectiveForKit(em.Ctx, *em.Req.Source, *em.Req.Kit);
    if (!loaded.ok())
      return Errorf("cursor hooks: load effective manifest for kit {}: {}", Quote(em.KitName()),
                    loaded.error());
    manifest = loaded->Document;
  }
  if (!manifest) {
    warnings->push_back(fmt::format("cursor: hook exports for kit {} are missing hooks/hooks.json",
                                    Quote(em.KitName())));
    return std::optional<Desired>();
  }
  auto parsed = json::Decode(manifest->Bytes());
  if (!parsed.ok() || !parsed->is_object()) {
    std::string why = parsed.ok() ? fmt::format("the document is {}, not an object",
                                                json::TypeName(*parsed))
                                  : parsed.error().Message();
    warnings->push_back(fmt::format("cursor: hooks manifest in kit {} is invalid JSON: {}",
                                    Quote(em.KitName()), why));
    return std::optional<Desired>();
  }
  const json::Object* events = &parsed->as_object();
  if (const json::Value* h = events->Find("hooks")) {
    if (!h->is_object()) {
      warnings->push_back(fmt::format("cursor: hooks manifest in kit {} has a non-object hooks field",
                                      Quote(em.KitName())));
      return std::optional<Desired>();
    }
    events = &h->as_object();
  }
  const bool global = em.Req.Global && !em.Req.SkipActivation;
  Desired out;
  for (const auto& [name, value] : *events) {
    std::optional<std::string> target = CursorHookEvent(name);
    if (!target) {
      warnings->push_back(
          fmt::format("cursor: hook event {} has no Cursor equivalent; skipped", Quote(name)));
      continue;
    }
    std::vector<json::Value> flat = FlattenDesiredHookEntries(value, global, warnings);
    if (flat.empty()) continue;
    auto& list = out[*target];
    for (json::Value& e : flat) list.push_back(std::move(e));
  }
  return std::optional<Desired>(std::move(out));
}

}  // namespace

std::string HookExportDest(const std::string& kit_path) {
  std::string p = strutil::ReplaceAll(kit_path, "\\", "/");
  if (pathx::Clean(p) == "hooks/hooks.json" || strutil::HasSuffix(p, "/")) return "";
  return "hooks/" + (strutil::HasPrefix(p, "hooks/") ? p.substr(6) : pathx::Base(p));
}

namespace {

Error WriteHookExports(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out) {
  for (const ExportEntry& entry : entries) {
    std::string p = strutil::ReplaceAll(entry.Path, "\\", "/");
    if (pathx::Clean(p) == "hooks/hooks.json") continue;
    if (strutil::HasSuffix(p, "/")) {
      out.Warnings.push_back(
          fmt::format("cursor: directory hook export {} skipped", Quote(entry.Path)));
      continue;
    }
    auto dest = SafeDest(em.Anchor, em.Root, HookExportDest(entry.Path));
    if (!dest.ok()) return dest.error();
    auto data = ReadFromChain(em, em.KitName(), entry.Path);
    if (!data.ok())
      return Errorf("cursor hooks: read export {}: {}", Quote(entry.Path), data.error());
    if (Error e = GuardedWrite(em, *dest, entry.Path, *data, out, std::nullopt, 0700)) return e;
  }
  return {};
}

// Prunes a stored event's entries that this kit owned and no longer wants.
// compare_last: an unchanged entry goes only when it equals the last stored
// entry with its command key.
json::Array PruneEvent(Emission& em, const std::string& event, const json::Array& list,
                       const std::set<std::string>& desired_keys,
                       const std::map<std::string, json::Value>* last_stored,
                       const std::string& hooks_path, StepResult& out, bool* dirty,
                       bool* removed_any) {
  json::Array kept;
  for (const json::Value& entry : list) {
    if (!entry.is_object()) {
      kept.push_back(entry);
      continue;
    }
    std::string k = HookCommandKey(entry);
    Ownership own = OwnershipOf(em, event, entry);
    std::string r = own.Recorded();
    std::string x = HookHash(entry);
    if (desired_keys.count(k) != 0 || r.empty() || own.SiblingOwns(x)) {
      kept.push_back(entry);
      continue;
    }
    if (x != r) {
      out.Preserved.push_back(hooks_path);
      kept.push_back(entry);
      continue;
    }
    if (last_stored != nullptr) {
      auto it = last_stored->find(k);
      if (it == last_stored->end() || !(it->second == entry)) {
        kept.push_back(entry);
        continue;
      }
    }
    *dirty = true;
    *removed_any = true;
    if (own.SiblingClaims())
      out.Warnings.push_back(fmt::format(
          "cursor: removing hook {} that a sibling kit records with different content; refresh "
          "that kit to restore its entry",
          Quote(k)));
  }
  return kept;
}

}  // namespace

std::optional<std::string> CursorHookEvent(const std::string& name) {
  if (const std::string* t = FindIn(EventTable(), name)) {
    if (t->empty()) return std::nullopt;
    return *t;
  }
  if (const std::string* l = FindIn(LegacyTable(), name)) return *l;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') return name;
  return std::nullopt;
}

std::optional<std::string> NativeHookMatcher(const json::Value& matcher) {
  if (!matcher.is_string()) return std::nullopt;
  std::string m(strutil::TrimSpace(matcher.as_string()));
  if (m.empty() || m == "*") return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& raw : strutil::Split(m, "|")) {
    std::string part(strutil::TrimSpace(raw));
    if (part == "Bash") part = "Shell";
    else if (part == "Edit" || part == "MultiEdit") part = "Write";
    else if (part == "Agent") part = "Task";
    else if (part == "TodoRead" || part == "TodoWrite") continue;
    bool allowed = part == "Shell" || part == "Read" || part == "Write" || part == "Grep" ||
                   part == "Delete" || part == "Task" ||
                   (strutil::HasPrefix(part, "MCP:") && part.size() > 4);
    if (!allowed) continue;
    if (std::find(kept.begin(), kept.end(), part) == kept.end()) kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return strutil::Join(kept, "|");
}

json::Value RewriteHookEntryPaths(const json::Value& entry, bool global_root) {
  json::Value out = entry;
  json::Object& o = out.as_object();
  const std::string root = global_root ? "./hooks" : ".cursor/hooks";
  json::Value* command = o.Find("command");
  const bool commandIsString = command != nullptr && command->is_string();
  if (commandIsString) *command = json::Value(RewriteHookRoot(command->as_string(), root));
  std::vector<std::string> args;
  for (const std::string& a : ArgsOf(entry)) args.push_back(RewriteHookRoot(a, root));
  if (commandIsString && !args.empty()) {
    std::string line = command->as_string();
    for (const std::string& a : args) line += " \"" + strutil::ReplaceAll(a, "\"", "\\\"") + "\"";
    *command = json::Value(std::move(line));
    o.Erase("args");
  } else if (o.Has("args")) {
    o.Set("args", StringArray(args));
  }
  if (const json::Value* m = o.Find("matcher")) {
    std::optional<std::string> native = NativeHookMatcher(*m);
    if (native)
      o.Set("matcher", json::Value(*native));
    else
      o.Erase("matcher");
  }
  return out;
}

std::vector<json::Value> FlattenDesiredHookEntries(const json::Value& value, bool global_root,
                                                   std::vector<std::string>* warnings) {
  std::vector<json::Value> out;
  if (!value.is_array()) return out;
  for (const json::Value& element : value.as_array()) {
    if (!element.is_object()) continue;
    const json::Value* nested = element.Get("hooks");
    if (nested == nullptr) {
      out.push_back(RewriteHookEntryPaths(element, global_root));
      continue;
    }
    if (!nested->is_array()) {
      warnings->push_back("cursor: skipped malformed nested hook group");
      continue;
    }
    const json::Value* matcher = element.Get("matcher");
    for (const json::Value& hook : nested->as_array()) {
      if (!hook.is_object()) continue;
      const json::Value* type = hook.Get("type");
      if (type != nullptr && type->is_string() && !type->as_string().empty() &&
          type->as_string() != "command") {
        warnings->push_back(
            fmt::format("cursor: unsupported nested hook type {}; skipped", Quote(type->as_string())));
        continue;
      }
      json::Value e = hook;
      if (matcher != nullptr) e.as_object().Set("matcher", *matcher);
      out.push_back(RewriteHookEntryPaths(e, global_root));
    }
  }
  return out;
}

std::string CompactSorted(const json::Value& v) { return json::Compact(SortedMembers(v)); }

std::string HookCommandKey(const json::Value& entry) {
  return "v2:" + CompactSorted(json::Value(json::Array{json::Value(CommandOf(entry)),
                                                       StringArray(ArgsOf(entry))}));
}

std::string HookOwnershipKey(const std::string& event, const json::Value& entry) {
  return "v2:" + CompactSorted(json::Value(json::Array{
                     json::Value(event), json::Value(CommandOf(entry)), StringArray(ArgsOf(entry))}));
}

std::vector<std::string> HookOwnershipKeys(const std::string& event, const json::Value& entry) {
  std::vector<std::string> keys{HookOwnershipKey(event, entry), LegacyOwnershipKey(event, entry),
                                LegacyKey("", entry)};
  for (const auto& [legacy, target] : LegacyTable()) {
    if (target != event) continue;
    keys.push_back(HookOwnershipKey(legacy, entry));
    keys.push_back(LegacyOwnershipKey(legacy, entry));
  }
  return keys;
}

std::string HookHash(const json::Value& entry) { return HashCursorBytes(CompactSorted(entry)); }

Error MergeHooks(Emission& em, const std::vector<ExportEntry>& entries, bool has_entries,
                 StepResult& out) {
  using Desired = std::map<std::string, std::vector<json::Value>>;
  std::optional<Desired> desired = Desired();
  if (has_entries) {
    auto d = DesiredEntries(em, &out.Warnings);
    if (!d.ok()) return d.error();
    desired = std::move(d).value();
  }
  if (has_entries)
    if (Error e = WriteHookExports(em, entries, out)) return e;
  if (!desired) return {};

  auto snap = LoadMergeableConfig(em, "hooks", "hooks.json", out);
  if (!snap.ok()) return snap.error();
  if (!*snap) return {};
  const std::string& path = (*snap)->path;
  json::Object doc = std::move((*snap)->doc);
  std::optional<StoredHooks> stored = ExistingHookEvents(std::move(doc), &out.Warnings);
  if (!stored) return {};
  json::Object& events = stored->events;
  bool dirty = stored->changed ||
               (!stored->doc.Has("version") && (has_entries || !events.empty()));

  std::map<std::string, std::string> claims;
  const bool force = em.DestructiveForce();
  std::set<std::string> handled;
  for (const auto& [event, wanted] : *desired) {
    handled.insert(event);
    json::Array list;
    if (json::Value* v = events.Find(event)) {
      if (v->is_array()) {
        list = v->as_array();
      } else {
        out.Warnings.push_back(fmt::format(
            "cursor: existing hooks.json event {} is not a list; the kit's entries replace it",
            Quote(event)));
        dirty = true;
      }
    }
    std::map<std::string, json::Value> lastStored;
    for (const json::Value& s : list)
      if (s.is_object()) lastStored[HookCommandKey(s)] = s;
    std::set<std::string> desiredKeys;
    for (const json::Value& d : wanted) desiredKeys.insert(HookCommandKey(d));
    for (const json::Value& d : wanted) {
      const std::string k = HookCommandKey(d);
      const std::string o = HookOwnershipKey(event, d);
      const std::string h = HookHash(d);
      auto found = lastStored.find(k);
      if (found == lastStored.end()) {
        list.push_back(d);
        claims[o] = h;
        dirty = true;
        continue;
      }
      const json::Value& s = found->second;
      const std::string x = HookHash(s);
      Ownership own = OwnershipOf(em, event, s);
      if (x == h) {
        if (!own.Recorded().empty() || own.Listed() || own.SiblingOwns(h)) {
          claims[o] = h;
        } else {
          out.Warnings.push_back(fmt::format("cursor: preserving unowned hook {}", Quote(k)));
          out.Preserved.push_back(path);
        }
        continue;
      }
      const std::string r = own.Recorded();
      const bool u = own.SiblingUnresolved();
      if (!(!r.empty() && x == r && !u) && own.SiblingOwns(x)) {
        if (u || force) {
          if (!r.empty()) claims[o] = r;
          out.Warnings.push_back(fmt::format("cursor: preserving sibling-owned hook {}", Quote(k)));
          out.Preserved.push_back(path);
        } else {
          em.Notices.push_back(fmt::format(
              "cursor: deferring to sibling-owned hook {}; it updates when the owning kit "
              "refreshes",
              Quote(k)));
        }
        continue;
      }
      if (r.empty()) {
        out.Warnings.push_back(fmt::format("cursor: preserving unowned hook {}", Quote(k)));
        out.Preserved.push_back(path);
        continue;
      }
      if (x != r && !force) {
        claims[o] = r;
        out.Warnings.push_back(fmt::format("cursor: preserving modified hook {}", Quote(k)));
        out.Preserved.push_back(path);
        continue;
      }
      for (json::Value& e : list) {
        if (e.is_object() && HookCommandKey(e) == k) {
          e = d;
          break;
        }
      }
      claims[o] = h;
      dirty = true;
    }
    bool removed = false;
    json::Array kept = PruneEvent(em, event, list, desiredKeys, &lastStored, path, out, &dirty,
                                  &removed);
    if (kept.empty()) {
      if (events.Erase(event)) dirty = true;
    } else {
      events.Set(event, json::Value(std::move(kept)));
    }
  }
  std::vector<std::string> others;
  for (const auto& [event, value] : events)
    if (handled.count(event) == 0 && value.is_array()) others.push_back(event);
  for (const std::string& event : others) {
    bool removed = false;
    json::Array kept = PruneEvent(em, event, events.Find(event)->as_array(), {}, nullptr, path,
                                  out, &dirty, &removed);
    if (!removed) continue;
    if (kept.empty())
      events.Erase(event);
    else
      events.Set(event, json::Value(std::move(kept)));
  }
  SetOwnedHookHashes(em.Next, claims);
  if (!dirty) return {};

  json::Object& d = stored->doc;
  d.Set("hooks", json::Value(std::move(events)));
  if (!d.Has("version")) d.Set("version", json::Value(1));
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  std::string bytes = json::Encode(SortedMembers(json::Value(std::move(d))), opts);
  if (Error e = StoreMergedConfig(em, "hooks", **snap, bytes)) return e;
  out.Paths.push_back(path);
  ++out.Written;
  return {};
}

}  // namespace zv::cursor
