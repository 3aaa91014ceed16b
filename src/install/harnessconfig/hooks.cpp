// Hook disabling and the restore recipes that bring a hook entry back.

#include "install/harnessconfig/hooks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "install/harnessconfig/internal.h"
#include "platform/sanitize/sanitize.h"

namespace zv::harnessconfig {
namespace {

constexpr std::string_view kRecipeFolder = "hook-restore-recipes";

// --- Generic JSON: the form the "hooks" member and recipes are written in.

// Non-integer numbers in their shortest form (1.50 becomes 1.5). Integer
// literals keep their digits, so large ids are not rounded through a double.
json::Value ShortestNumber(const json::Value& v) {
  const std::string& text = v.number_text();
  if (text.find_first_of(".eE") == std::string::npos) return v;
  double d = 0;
  if (!v.GetDouble(&d)) return v;
  return json::Value(d);
}

// Members of every object sorted by name, numbers in their shortest form.
json::Value GenericJSON(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Object: {
      json::Object out;
      for (const auto& [k, member] : v.as_object()) out.Append(k, GenericJSON(member));
      out.SortKeys();
      return json::Value(std::move(out));
    }
    case json::Type::Array: {
      json::Array out;
      for (const json::Value& e : v.as_array()) out.push_back(GenericJSON(e));
      return json::Value(std::move(out));
    }
    case json::Type::Number:
      return ShortestNumber(v);
    default:
      return v;
  }
}

// --- The settings file as the hook operations see it.

struct HooksDoc {
  json::Object top;
  json::Object table;  // event -> array of groups (objects or null), or null
};

struct HooksRead {
  Source source;
  Fingerprint fingerprint;
  HooksDoc doc;
};

Error ParseHooksError(const json::Value& got, std::string_view into) {
  return NewValidationError(
      fmt::format("parse hooks: {}", JsonUnmarshalError(got, into).Message()));
}

Result<HooksDoc> LoadHooksDoc(std::string_view bytes) {
  HooksDoc doc;
  ZV_ASSIGN_OR_RETURN(doc.top, LoadSettingsDoc(bytes));
  const json::Value* hooks = doc.top.Find("hooks");
  if (hooks == nullptr || hooks->is_null()) return doc;
  if (!hooks->is_object()) return ParseHooksError(*hooks, "an object of hook events");
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_null() && !groups.is_array())
      return ParseHooksError(groups, "a list of hook groups");
    for (const json::Value& g : groups.as_array())
      if (!g.is_null() && !g.is_object()) return ParseHooksError(g, "a hook group");
  }
  doc.table = hooks->as_object();
  return doc;
}

std::string EncodeHooksDoc(const HooksDoc& doc) {
  json::Object top = doc.top;
  if (doc.table.empty())
    top.Erase("hooks");
  else
    top.Set("hooks", GenericJSON(json::Value(doc.table)));
  return EncodeCanonicalJSON(std::move(top));
}

Result<HooksRead> ReadClaudeHooks(const Source& src) {
  ZV_TRY_STATUS(ValidatePath(src));
  ZV_ASSIGN_OR_RETURN(FingerprintedBytes file, ReadFingerprint(src.Path));
  ZV_ASSIGN_OR_RETURN(HooksDoc doc, LoadHooksDoc(file.bytes));
  return HooksRead{src, std::move(file.fingerprint), std::move(doc)};
}

std::string GroupMatcher(const json::Value& group) {
  if (!group.is_object()) return {};
  const json::Value* m = group.Get("matcher");
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// The group's entries: the objects among its "hooks" elements.
std::vector<json::Value> GroupEntries(const json::Value& group) {
  std::vector<json::Value> out;
  if (!group.is_object()) return out;
  const json::Value* hooks = group.Get("hooks");
  if (hooks == nullptr || !hooks->is_array()) return out;
  for (const json::Value& e : hooks->as_array())
    if (e.is_object()) out.push_back(e);
  return out;
}

struct Hit {
  size_t group = 0;  // index in the event's groups
  size_t entry = 0;  // index among the group's entries
  json::Value group_value;
  json::Value entry_value;
};

// Walks every group of the event whose matcher matches, in order.
template <typename F>
void ForEachEntry(const HooksDoc& doc, std::string_view event, std::string_view matcher,
                  std::string_view identity, F&& visit) {
  const json::Value* groups = doc.table.Find(event);
  if (groups == nullptr) return;
  const json::Array& list = groups->as_array();
  for (size_t gi = 0; gi < list.size(); ++gi) {
    if (!list[gi].is_object() || GroupMatcher(list[gi]) != matcher) continue;
    std::vector<json::Value> entries = GroupEntries(list[gi]);
    for (size_t ei = 0; ei < entries.size(); ++ei)
      if (ClaudeHookEntryIdentity(entries[ei]) == identity) {
        if (!visit(Hit{gi, ei, list[gi], entries[ei]})) return;
      }
  }
}

std::optional<Hit> Locate(const HooksDoc& doc, std::string_view event, std::string_view matcher,
                          std::string_view identity) {
  std::optional<Hit> found;
  ForEachEntry(doc, event, matcher, identity, [&](Hit hit) {
    found = std::move(hit);
    return false;
  });
  return found;
}

int CountEqual(const HooksDoc& doc, std::string_view event, std::string_view matcher,
               std::string_view identity) {
  int n = 0;
  ForEachEntry(doc, event, matcher, identity, [&](const Hit&) {
    ++n;
    return true;
  });
  return n;
}

json::Value EntriesArray(const std::vector<json::Value>& entries) {
  return json::Value(json::Array(entries.begin(), entries.end()));
}

void RemoveEntry(HooksDoc& doc, const std::string& event, const Hit& hit) {
  json::Array& groups = doc.table.Find(event)->as_array();
  std::vector<json::Value> entries = GroupEntries(groups[hit.group]);
  entries.erase(entries.begin() + static_cast<long>(hit.entry));
  if (!entries.empty()) {
    groups[hit.group].as_object().Set("hooks", EntriesArray(entries));
    return;
  }
  groups.erase(groups.begin() + static_cast<long>(hit.group));
  if (groups.empty()) doc.table.Erase(event);
}

Error RestoreEntry(HooksDoc& doc, const RestoreRecipe& recipe) {
  if (recipe.Entry.is_null()) return NewValidationError("restore recipe entry is empty");
  if (!recipe.Entry.is_object())
    return NewValidationError(fmt::format(
        "parse recipe entry: {}", JsonUnmarshalError(recipe.Entry, "a hook entry").Message()));
  json::Value* groups = doc.table.Find(recipe.Event);
  if (groups != nullptr && groups->is_array()) {
    for (json::Value& group : groups->as_array()) {
      if (!group.is_object() || GroupMatcher(group) != recipe.Matcher) continue;
      std::vector<json::Value> entries = GroupEntries(group);
      entries.push_back(recipe.Entry);
      group.as_object().Set("hooks", EntriesArray(entries));
      return {};
    }
  }
  json::Object group;
  if (recipe.Group.is_object()) group = recipe.Group.as_object();
  group.Set("matcher", json::Value(recipe.Matcher));
  group.Set("hooks", json::Value(json::Array{recipe.Entry}));
  if (groups == nullptr) {
    doc.table.Set(recipe.Event, json::Value(json::Array{}));
    groups = doc.table.Find(recipe.Event);
  }
  groups->as_array().push_back(json::Value(std::move(group)));
  return {};
}

Error RefuseHarness(std::string_view harness) {
  if (harness == kHookHarnessCodex)
    return NewValidationError("codex hook registration mutations are read-only in beta");
  if (harness != kHookHarnessClaudeCode) return NewValidationError("unsupported harness");
  return {};
}

// --- The recipe store.

Result<std::string> RecipeFolder(std::string_view home) {
  ZV_ASSIGN_OR_RETURN(std::string resolved, ResolveZolvaneHome(home));
  return pathx::Join({resolved, std::string(kRecipeFolder)});
}

std::string RecipeStem(std::string_view key) { return sanitize::DigestOf(key).substr(0, 16); }

std::string SlotName(const std::string& stem, int slot) {
  return slot == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, slot);
}

// The slot of a recipe file name for stem, or 0 when it is none of them.
int SlotOf(std::string_view name, std::string_view stem) {
  if (name.size() < stem.size() + 5 || name.substr(0, stem.size()) != stem) return 0;
  if (name.substr(name.size() - 5) != ".json") return 0;
  std::string_view mid = name.substr(stem.size(), name.size() - stem.size() - 5);
  if (mid.empty()) return 1;
  if (mid.size() < 2 || mid.size() > 8 || mid[0] != '-' || mid[1] == '0') return 0;
  int n = 0;
  for (char c : mid.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n >= 2 ? n : 0;
}

// The names of the folder's files ending in ".json", sorted; a missing
// folder has none.
Result<std::vector<std::string>> RecipeFileNames(const std::string& dir) {
  std::vector<std::string> names;
  auto listed = fsutil::ListDirNames(dir, {.keep_partial = true});
  if (!listed.ok()) {
    if (fsutil::ErrnoOf(listed.error()) == ENOENT) return names;
    return IoError("list recipes", listed.error());
  }
  for (std::string& name : *listed) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    auto info = fsutil::Lstat(pathx::Join({dir, name}));
    if (!info.ok() || info->IsDir()) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

json::Value RecipeJSON(const RestoreRecipe& r) {
  json::Object o;
  o.Append("identityKey", json::Value(r.IdentityKey));
  o.Append("harness", json::Value(r.Harness));
  o.Append("event", json::Value(r.Event));
  o.Append("matcher", json::Value(r.Matcher));
  o.Append("group", GenericJSON(r.Group));
  o.Append("entry", GenericJSON(r.Entry));
  o.Append("entryIdentity", json::Value(r.EntryIdentity));
  o.Append("fingerprint", json::Value(r.Fingerprint));
  if (!r.Kit.empty()) o.Append("kit", json::Value(r.Kit));
  if (!r.ScriptPath.empty()) o.Append("scriptPath", json::Value(r.ScriptPath));
  o.Append("settingsPath", json::Value(r.SettingsPath));
  if (r.EqualEntriesLeft != 0) o.Append("equalEntriesLeft", json::Value(r.EqualEntriesLeft));
  return json::Value(std::move(o));
}

Result<RestoreRecipe> DecodeRecipe(std::string_view bytes) {
  auto fail = [](const Error& cause) {
    return NewValidationError(fmt::format("parse restore recipe: {}", cause.Message()));
  };
  auto v = json::Decode(bytes);
  if (!v.ok()) return fail(v.error());
  if (!v->is_object()) return fail(JsonUnmarshalError(*v, "a restore recipe"));
  RestoreRecipe r;
  struct Text {
    const char* key;
    std::string* out;
  };
  for (const Text& t :
       {Text{"identityKey", &r.IdentityKey}, Text{"harness", &r.Harness}, Text{"event", &r.Event},
        Text{"matcher", &r.Matcher}, Text{"entryIdentity", &r.EntryIdentity},
        Text{"fingerprint", &r.Fingerprint}, Text{"kit", &r.Kit}, Text{"scriptPath", &r.ScriptPath},
        Text{"settingsPath", &r.SettingsPath}}) {
    const json::Value* m = v->Get(t.key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string())
      return fail(JsonUnmarshalError(*m, fmt::format("recipe member {} of type string", t.key)));
    *t.out = m->as_string();
  }
  if (const json::Value* g = v->Get("group")) r.Group = *g;
  if (const json::Value* e = v->Get("entry")) r.Entry = *e;
  if (const json::Value* n = v->Get("equalEntriesLeft"); n != nullptr && !n->is_null()) {
    int64_t left = 0;
    if (!n->GetInt64(&left) || left < 0 || left > 1000000)
      return fail(JsonUnmarshalError(*n, "recipe member equalEntriesLeft of type int"));
    r.EqualEntriesLeft = static_cast<int>(left);
  }
  return r;
}

struct StoredRecipe {
  std::string path;
  int slot = 0;
  RestoreRecipe recipe;
};

struct KeyRecipes {
  std::vector<StoredRecipe> found;  // in slot order
  Error first_failure;              // of a slot file that could not be read
  bool any_file = false;
};

Result<KeyRecipes> RecipesOfKey(const std::string& dir, std::string_view key) {
  KeyRecipes out;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, RecipeFileNames(dir));
  const std::string stem = RecipeStem(key);
  for (const std::string& name : names) {
    int slot = SlotOf(name, stem);
    if (slot == 0) continue;
    out.any_file = true;
    std::string path = pathx::Join({dir, name});
    auto bytes = fsutil::ReadFile(path);
    if (!bytes.ok()) {
      if (!fsutil::IsNotExist(bytes.error()) && !out.first_failure)
        out.first_failure =
            Errorf("{}: read recipe: {}", ErrReadOrWrite(), bytes.error().Message());
      continue;
    }
    auto recipe = DecodeRecipe(*bytes);
    if (!recipe.ok()) {
      if (!out.first_failure) out.first_failure = recipe.error();
      continue;
    }
    // A recipe of another key whose digest shares the stem is not ours.
    if (recipe->IdentityKey != key) continue;
    out.found.push_back(StoredRecipe{std::move(path), slot, std::move(recipe).value()});
  }
  std::sort(out.found.begin(), out.found.end(),
            [](const StoredRecipe& a, const StoredRecipe& b) { return a.slot < b.slot; });
  return out;
}

Result<std::vector<StoredRecipe>> LoadKeyRecipes(std::string_view home, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::string dir, RecipeFolder(home));
  ZV_ASSIGN_OR_RETURN(KeyRecipes recipes, RecipesOfKey(dir, key));
  if (!recipes.found.empty()) return std::move(recipes.found);
  if (recipes.first_failure) return recipes.first_failure;
  return NewValidationError("restore recipe not found");
}

Error RemoveRecipeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("{}: delete recipe: {}", ErrReadOrWrite(),
                  fsutil::NewPathError("remove", path, fsutil::Errno(errno)).Message());
  return {};
}

}  // namespace

std::string ClaudeHookEntryIdentity(const json::Value& entry) {
  json::Object id;
  std::string command;
  json::Array args;
  if (entry.is_object()) {
    if (const json::Value* c = entry.Get("command"); c != nullptr && c->is_string())
      command = c->as_string();
    if (const json::Value* a = entry.Get("args"); a != nullptr && a->is_array())
      for (const json::Value& arg : a->as_array())
        if (arg.is_string()) args.push_back(arg);
  }
  id.Append("command", json::Value(command));
  if (!args.empty()) id.Append("args", json::Value(std::move(args)));
  return json::Compact(json::Value(std::move(id)));
}

bool HookHarnessEditable(std::string_view harness) { return harness == kHookHarnessClaudeCode; }

std::string ClaudeHookIdentityKey(std::string_view event, std::string_view matcher,
                                  std::string_view entry_identity) {
  return fmt::format("{}|{}|{}|{}", kHookHarnessClaudeCode, event, matcher, entry_identity);
}

Result<RestoreRecipe> LoadRestoreRecipe(std::string_view home, std::string_view identity_key) {
  ZV_ASSIGN_OR_RETURN(std::vector<StoredRecipe> recipes, LoadKeyRecipes(home, identity_key));
  return std::move(recipes.front().recipe);
}

Result<std::string> SaveRestoreRecipe(std::string_view home, const RestoreRecipe& recipe) {
  ZV_ASSIGN_OR_RETURN(std::string dir, RecipeFolder(home));
  if (Error err = fsutil::MkdirAll(dir, 0750))
    return Errorf("{}: mkdir recipes: {}", ErrReadOrWrite(), err.Message());
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  std::string bytes = json::Encode(RecipeJSON(recipe), opts);
  // The first free slot: a recipe already stored, of this key or of one
  // sharing its stem, holds an entry that exists nowhere else.
  const std::string stem = RecipeStem(recipe.IdentityKey);
  std::string path;
  for (int slot = 1;; ++slot) {
    if (slot > 100000)
      return Errorf("{}: write recipe: no free recipe name for {}", ErrReadOrWrite(), stem);
    path = pathx::Join({dir, SlotName(stem, slot)});
    auto info = fsutil::Lstat(path);
    if (!info.ok() && fsutil::IsNotExist(info.error())) break;
  }
  if (Error err = fsutil::WriteFileAtomic(path, bytes, 0600))
    return Errorf("{}: write recipe: {}", ErrReadOrWrite(), err.Message());
  return path;
}

Error DeleteRestoreRecipe(std::string_view home, std::string_view identity_key) {
  ZV_ASSIGN_OR_RETURN(std::string dir, RecipeFolder(home));
  ZV_ASSIGN_OR_RETURN(KeyRecipes recipes, RecipesOfKey(dir, identity_key));
  for (const StoredRecipe& r : recipes.found) ZV_TRY_STATUS(RemoveRecipeFile(r.path));
  return {};
}

Result<std::vector<RestoreRecipe>> ListRestoreRecipes(std::string_view home) {
  ZV_ASSIGN_OR_RETURN(std::string dir, RecipeFolder(home));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, RecipeFileNames(dir));
  std::vector<RestoreRecipe> out;
  for (const std::string& name : names) {
    auto bytes = fsutil::ReadFile(pathx::Join({dir, name}));
    if (!bytes.ok()) continue;
    auto recipe = DecodeRecipe(*bytes);
    if (recipe.ok()) out.push_back(std::move(recipe).value());
  }
  return out;
}

Result<std::set<std::string>> DisabledHookIdentityKeys(std::string_view home) {
  ZV_ASSIGN_OR_RETURN(std::vector<RestoreRecipe> recipes, ListRestoreRecipes(home));
  std::set<std::string> keys;
  for (const RestoreRecipe& r : recipes)
    if (!r.IdentityKey.empty()) keys.insert(r.IdentityKey);
  return keys;
}

Result<Fingerprint> ReadHooksFingerprint(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_ASSIGN_OR_RETURN(HooksRead read, ReadClaudeHooks(src));
  return std::move(read.fingerprint);
}

Result<HookEditResult> DisableHook(const Source& source, const Fingerprint& expected,
                                   const HookRef& hook) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_TRY_STATUS(RefuseHarness(hook.Harness));
  ZV_ASSIGN_OR_RETURN(HooksRead read, ReadClaudeHooks(src));
  if (!expected.empty() && expected != read.fingerprint)
    return NewConflictError(src.Path, expected, read.fingerprint);
  const std::string before = EncodeHooksDoc(read.doc);
  std::optional<Hit> hit = Locate(read.doc, hook.Event, hook.Matcher, hook.EntryIdentity);
  if (!hit) return NewValidationError("hook entry not found in harness config");
  HooksDoc edited = read.doc;
  RemoveEntry(edited, hook.Event, *hit);
  const std::string after = EncodeHooksDoc(edited);

  RestoreRecipe recipe;
  recipe.IdentityKey = hook.IdentityKey;
  recipe.Harness = hook.Harness;
  recipe.Event = hook.Event;
  recipe.Matcher = hook.Matcher;
  recipe.Group = GenericJSON(hit->group_value);
  recipe.Entry = GenericJSON(hit->entry_value);
  recipe.EntryIdentity = hook.EntryIdentity;
  recipe.Fingerprint = sanitize::DigestOf(json::Compact(recipe.Entry));
  recipe.Kit = hook.Kit;
  recipe.ScriptPath = hook.ScriptPath;
  recipe.SettingsPath = src.Path;
  recipe.EqualEntriesLeft = CountEqual(edited, hook.Event, hook.Matcher, hook.EntryIdentity);

  ZV_ASSIGN_OR_RETURN(std::string recipe_path, SaveRestoreRecipe(src.Home, recipe));
  auto backup = CommitWrite(src, read.fingerprint, src.Path, before, after, before != after);
  if (!backup.ok()) {
    // Only the recipe this call saved goes: others still hold their entries.
    (void)RemoveRecipeFile(recipe_path);
    return backup.error();
  }
  HookEditResult out;
  out.Path = src.Path;
  out.Changed = true;
  out.BackupPath = std::move(backup).value();
  out.Recipe = std::move(recipe);
  return out;
}

Result<HookEditResult> EnableHook(const Source& source, const Fingerprint& expected,
                                  std::string_view identity_key) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_ASSIGN_OR_RETURN(std::vector<StoredRecipe> recipes, LoadKeyRecipes(src.Home, identity_key));
  ZV_TRY_STATUS(RefuseHarness(recipes.front().recipe.Harness));
  ZV_ASSIGN_OR_RETURN(HooksRead read, ReadClaudeHooks(src));
  if (!expected.empty() && expected != read.fingerprint)
    return NewConflictError(src.Path, expected, read.fingerprint);
  const std::string before = EncodeHooksDoc(read.doc);

  // The recipe to use: among those whose entry is not back yet (no more
  // equal entries present than were left beside it), the one that left the
  // fewest, so equal entries disabled in turn come back in turn.
  const StoredRecipe* chosen = nullptr;
  for (const StoredRecipe& r : recipes) {
    const RestoreRecipe& recipe = r.recipe;
    if (recipe.Event.empty() || recipe.EntryIdentity.empty())
      return NewValidationError("restore recipe is incomplete");
    int present = CountEqual(read.doc, recipe.Event, recipe.Matcher, recipe.EntryIdentity);
    if (present > recipe.EqualEntriesLeft) continue;
    if (chosen == nullptr || recipe.EqualEntriesLeft < chosen->recipe.EqualEntriesLeft) chosen = &r;
  }
  if (chosen == nullptr) return NewValidationError("hook already registered");
  HooksDoc edited = read.doc;
  ZV_TRY_STATUS(RestoreEntry(edited, chosen->recipe));
  const std::string after = EncodeHooksDoc(edited);
  if (after == before) return NewValidationError("hook already registered");
  ZV_ASSIGN_OR_RETURN(std::string backup,
                      CommitWrite(src, read.fingerprint, src.Path, before, after, true));

  HookEditResult out;
  out.Path = src.Path;
  out.Changed = true;
  out.BackupPath = std::move(backup);
  out.Recipe = chosen->recipe;
  // The entry is back in the file: that is the outcome the caller asked
  // for, so a recipe that cannot be deleted is reported, not failed on.
  Error del = fault::Hit(kHookFaultBeforeRecipeDelete);
  if (!del) del = RemoveRecipeFile(chosen->path);
  if (del)
    out.Warnings.push_back(fmt::format(
        "the hook is enabled again, but its restore recipe {} could not be deleted ({}); delete "
        "it, or kit refreshes keep treating the hook as disabled",
        chosen->path, del.Message()));
  return out;
}

}  // namespace zv::harnessconfig
