// The hook browser: recipes, Claude Code registrations and the kits'
// manifests merged under one identity key, and the switch through the
// harness configuration editor.
#include "core/browsers/hooks.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/browsers/internal.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "install/harnessconfig/hooks.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/walk.h"
#include "platform/fsutil/winnames.h"

namespace zv::browsers {
namespace {

// The harness of settings.json rows and of the manifests' entries.
constexpr std::string_view kSettingsHarness = harnessconfig::kHookHarnessClaudeCode;
constexpr std::string_view kRegistered = "registered";
constexpr std::string_view kNotRegistered = "not_registered";
constexpr std::string_view kCustomReason = "custom hook — harness registration is read-only";
constexpr std::string_view kAmbiguousReason = "ambiguous hook script path";
constexpr std::string_view kCatalogReason = "catalog-only until registered in harness";

ZV_DEFINE_SENTINEL(errRejected, "browsers: hook mutation rejected before any write was attempted")

Error Rejected(std::string_view reason) { return Errorf("{}: {}", errRejected(), reason); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EndsInCjs(std::string_view s) { return s.size() >= 4 && Lower(s.substr(s.size() - 4)) == ".cjs"; }

// The last element of a path, with either separator.
std::string_view LastElement(std::string_view p) {
  size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// --- The owned-script index.

struct OwnedScripts {
  std::set<std::string> Owned;
  std::map<std::string, std::string> KitOf;
};

// Every file below <root>/hooks whose name ends in ".cjs" (any case), by
// path; what cannot be read is left out and the walk goes on.
std::vector<fsutil::WalkEntry> CjsFiles(const std::string& root) {
  std::vector<fsutil::WalkEntry> out;
  Result<std::vector<fsutil::WalkEntry>> walk = fsutil::Walk(
      pathx::Join({root, "hooks"}), {.by_name = true, .skip_denied = true, .keep_partial = true});
  if (!walk.ok()) return out;
  for (fsutil::WalkEntry& e : *walk) {
    if (!e.IsDir() && EndsInCjs(pathx::Base(e.path))) out.push_back(std::move(e));
  }
  return out;
}

// The kits' declared hook entries, loaded once per listing and only when a
// script of the harness home needs its kit.
class KitHookEntries {
 public:
  KitHookEntries(const ctx::Context& ctx, std::string kits_dir)
      : ctx_(ctx), kitsDir_(std::move(kits_dir)) {}

  // The first kit whose declared path ends in name (any case), or empty.
  std::string KitFor(std::string_view name) {
    if (kitsDir_.empty()) return "";
    Load();
    const std::string want = fsutil::FoldWindowsNameKey(Lower(name));
    for (const auto& [kit, path] : entries_) {
      if (fsutil::FoldWindowsNameKey(Lower(LastElement(path))) == want) return kit;
    }
    return "";
  }

 private:
  void Load() {
    if (loaded_) return;
    loaded_ = true;
    Result<std::shared_ptr<const kitsource::Source>> src = kitsource::NewLocalFS(kitsDir_);
    if (!src.ok()) return;
    Result<std::vector<kitsource::KitID>> ids = (*src)->List(ctx_);
    if (!ids.ok()) return;
    for (const kitsource::KitID& id : *ids) {
      Result<kitloader::Kit> kit =
          kitloader::Load(ctx_, **src, id, {kitloader::WithUserOverridesDir("")});
      if (!kit.ok()) continue;
      for (const ExportEntry& e : Exports(*kit, "hooks")) entries_.emplace_back(id.str(), e.Path);
    }
  }

  const ctx::Context& ctx_;
  const std::string kitsDir_;
  bool loaded_ = false;
  std::vector<std::pair<std::string, std::string>> entries_;
};

OwnedScripts LoadOwnedHookScripts(const ctx::Context& ctx, const std::string& kits_dir,
                                  const std::string& claude_home) {
  OwnedScripts index;
  if (Result<std::string> root = ResolvePluginsRoot(); root.ok()) {
    Result<std::vector<std::string>> folders = fsutil::ListDirFolders(*root, {.by_name = true});
    if (folders.ok()) {
      for (const std::string& folder : *folders) {
        if (!strutil::HasPrefix(folder, "zv-")) continue;
        const std::string kit = folder.substr(3);
        for (const fsutil::WalkEntry& e : CjsFiles(pathx::Join({*root, folder}))) {
          std::string key = NormalizeHookScript(e.path);
          index.Owned.insert(key);
          index.KitOf[key] = kit;
        }
      }
    }
  }
  KitHookEntries kits(ctx, kits_dir);
  for (const fsutil::WalkEntry& e : CjsFiles(claude_home)) {
    std::string key = NormalizeHookScript(e.path);
    index.Owned.insert(key);
    if (index.KitOf.count(key) != 0) continue;
    std::string kit = kits.KitFor(pathx::Base(e.path));
    if (!kit.empty()) index.KitOf[key] = kit;
  }
  return index;
}

struct Ownership {
  std::string_view Source, Origin;
  bool Mutable;
  std::string_view Reason;
};

Ownership ClassifyHookOwnership(const std::string& script, const OwnedScripts& index) {
  if (script.empty()) return {"unknown", "user", false, kAmbiguousReason};
  if (index.Owned.count(NormalizeHookScript(script)) == 0)
    return {"user", "user", false, kCustomReason};
  return {"kit", "installed", true, ""};
}

// --- Walking a "hooks" table: event -> groups -> entries.

const char* KindName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "bool";
    case json::Type::Number: return "number";
    case json::Type::String: return "string";
    case json::Type::Array: return "array";
    case json::Type::Object: return "object";
  }
  return "value";
}

struct HookEntryRef {
  std::string Event, Matcher;
  const json::Value* Entry;
};

// The entry objects of the table in event, group and list order. The table
// must be an object of event lists whose elements are group objects (null
// counts as empty); a group whose "hooks" is no list gives none.
Result<std::vector<HookEntryRef>> TableEntries(const json::Value& table) {
  std::vector<HookEntryRef> out;
  if (table.is_null()) return out;
  if (!table.is_object())
    return Errorf("json: cannot unmarshal {} into the hooks table", KindName(table));
  for (const auto& [event, groups] : table.as_object()) {
    if (groups.is_null()) continue;
    if (!groups.is_array())
      return Errorf("json: cannot unmarshal {} into the groups of hook event \"{}\"",
                    KindName(groups), event);
    for (const json::Value& group : groups.as_array()) {
      if (group.is_null()) continue;
      if (!group.is_object())
        return Errorf("json: cannot unmarshal {} into a group of hook event \"{}\"",
                      KindName(group), event);
      const json::Value* m = group.Get("matcher");
      std::string matcher = m != nullptr && m->is_string() ? m->as_string() : "";
      const json::Value* entries = group.Get("hooks");
      if (entries == nullptr || !entries->is_array()) continue;
      for (const json::Value& entry : entries->as_array()) {
        if (entry.is_object()) out.push_back({event, matcher, &entry});
      }
    }
  }
  return out;
}

struct Identity {
  std::string Entry, Key;
};
Identity IdentityOf(const HookEntryRef& ref) {
  std::string entry = harnessconfig::ClaudeHookEntryIdentity(*ref.Entry);
  return {entry, harnessconfig::ClaudeHookIdentityKey(ref.Event, ref.Matcher, entry)};
}

HookSummary RecipeToSummary(const harnessconfig::RestoreRecipe& r) {
  HookSummary row;
  row.ID = row.IdentityKey = r.IdentityKey;
  row.Name = HookDisplayName(r.ScriptPath, r.EntryIdentity);
  row.Event = r.Event;
  row.Matcher = r.Matcher;
  row.Harness = row.Runtime = r.Harness;
  row.Kit = r.Kit;
  row.ScriptPath = r.ScriptPath;
  row.SettingsPath = r.SettingsPath;
  row.EntryIdentity = r.EntryIdentity;
  row.Source = "kit";
  row.Origin = "installed";
  row.Status = kNotRegistered;
  row.Mutable = harnessconfig::HookHarnessEditable(r.Harness);
  return row;
}

// The row that came first stays; it only takes the incoming row's
// registration and fills its blank locations.
void MergeHookRow(std::map<std::string, HookSummary>* rows, HookSummary row) {
  if (row.IdentityKey.empty()) return;
  auto it = rows->find(row.IdentityKey);
  if (it == rows->end()) {
    std::string key = row.IdentityKey;
    rows->emplace(std::move(key), std::move(row));
    return;
  }
  HookSummary& have = it->second;
  if (have.Status == kNotRegistered && row.Status == kRegistered) have.Status = kRegistered;
  for (auto field : {&HookSummary::Kit, &HookSummary::ScriptPath, &HookSummary::SettingsPath,
                     &HookSummary::Fingerprint}) {
    if ((have.*field).empty()) have.*field = row.*field;
  }
}

Result<std::vector<HookSummary>> ListClaudeHarnessHooks(const ctx::Context& ctx,
                                                        const std::string& kits_dir,
                                                        const std::string& home,
                                                        const ListOptions& opts) {
  std::vector<HookSummary> out;
  ZV_ASSIGN_OR_RETURN(std::string claude_home, ResolveClaudeHarnessHome());
  const std::string path = pathx::Join({claude_home, "settings.json"});
  Result<std::string> bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    if (fsutil::IsNotExist(bytes.error())) return out;
    return bytes.error();
  }
  const std::string fingerprint = digest::Sha256Hex(*bytes);
  const OwnedScripts index = LoadOwnedHookScripts(ctx, kits_dir, claude_home);
  Result<json::Value> doc = json::Decode(*bytes);
  if (!doc.ok()) return Errorf("parse claude settings: {}", doc.error());
  if (!doc->is_object())
    return Errorf("parse claude settings: json: cannot unmarshal {} into the settings object",
                  KindName(*doc));
  const json::Value* table = doc->Get("hooks");
  if (table == nullptr) return out;
  ZV_ASSIGN_OR_RETURN(std::vector<HookEntryRef> entries, TableEntries(*table));
  std::set<std::string> disabled;
  if (Result<std::set<std::string>> keys = harnessconfig::DisabledHookIdentityKeys(home);
      keys.ok()) {
    disabled = std::move(*keys);
  } else {
    LogLine(opts, "[browsers] disabled hook identities: " + keys.error().Message());
  }
  for (const HookEntryRef& ref : entries) {
    Identity id = IdentityOf(ref);
    std::string script = PrimaryScriptFromEntry(*ref.Entry);
    Ownership own = ClassifyHookOwnership(script, index);
    HookSummary row;
    row.ID = row.IdentityKey = id.Key;
    row.Event = ref.Event;
    row.Matcher = ref.Matcher;
    row.Harness = row.Runtime = std::string(kSettingsHarness);
    row.Source = own.Source;
    row.Origin = own.Origin;
    row.Mutable = own.Mutable;
    row.ReadOnlyReason = own.Reason;
    if (!script.empty()) {
      if (auto k = index.KitOf.find(NormalizeHookScript(script)); k != index.KitOf.end())
        row.Kit = k->second;
    }
    row.Name = HookDisplayName(script, id.Entry);
    row.Status = disabled.count(id.Key) != 0 ? kNotRegistered : kRegistered;
    row.ScriptPath = std::move(script);
    row.SettingsPath = path;
    row.Fingerprint = fingerprint;
    row.EntryIdentity = std::move(id.Entry);
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<HookSummary>> ListKitDeclaredHooks(const ctx::Context& ctx,
                                                      const std::string& kits_dir) {
  std::vector<HookSummary> out;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<const kitsource::Source> src,
                      kitsource::NewLocalFS(kits_dir));
  ZV_ASSIGN_OR_RETURN(std::vector<kitsource::KitID> ids, src->List(ctx));
  for (const kitsource::KitID& id : ids) {
    Result<kitloader::Kit> kit =
        kitloader::Load(ctx, *src, id, {kitloader::WithUserOverridesDir("")});
    if (!kit.ok()) continue;
    for (const ExportEntry& e : Exports(*kit, "hooks")) {
      if (e.Path != "hooks/hooks.json") continue;
      if (Result<std::string> bytes = src->Read(ctx, id, e.Path); bytes.ok()) {
        for (HookSummary& row : ParseKitHooksManifest(id.str(), *bytes))
          out.push_back(std::move(row));
      }
      break;
    }
  }
  return out;
}

}  // namespace

const Error& ErrHookMutationRejected() { return errRejected(); }

namespace {

// The words of a POSIX command line as the shell forms them: single quotes
// keep everything, double quotes keep all but a backslash before $ ` " \,
// a bare backslash keeps the next character, and pieces that touch make one
// word. zv writes a hook's command this way ('node' '<home>/hooks/x.cjs'),
// so the script is one of the words, not the line's tail.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) end = line.size();
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(line[i]);
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string PrimaryScriptFromEntry(const json::Value& entry) {
  if (!entry.is_object()) return "";
  if (const json::Value* args = entry.Get("args"); args != nullptr && args->is_array()) {
    for (const json::Value& a : args->as_array()) {
      if (a.is_string() && EndsInCjs(a.as_string())) return a.as_string();
    }
  }
  const json::Value* cmd = entry.Get("command");
  if (cmd == nullptr || !cmd->is_string()) return "";
  const std::string& line = cmd->as_string();
  // A bare path (a Windows one keeps its backslashes) is the script itself.
  if (EndsInCjs(line) && line.find_first_of(" \t\n") == std::string::npos) return line;
  // A whole command line: its first word naming a script.
  for (std::string& w : ShellWords(line))
    if (EndsInCjs(w)) return w;
  return "";
}

std::string NormalizeHookScript(std::string_view path) {
  std::string_view t = strutil::TrimSpace(path);
  size_t b = 0, e = t.size();
  while (b < e && (t[b] == '"' || t[b] == '\'')) ++b;
  while (e > b && (t[e - 1] == '"' || t[e - 1] == '\'')) --e;
  std::string p(t.substr(b, e - b));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (size_t at = p.find("/hooks/"); at != std::string::npos) p = p.substr(at + 1);
  return fsutil::FoldWindowsNameKey(pathx::Clean(p));
}

std::string HookDisplayName(std::string_view script, std::string_view entry_identity) {
  if (!script.empty()) {
    std::string_view base = LastElement(script);
    if (base != ".") {
      if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    }
    return std::string(base);
  }
  return digest::Sha256Hex(entry_identity).substr(0, 8);
}

std::vector<HookSummary> ParseKitHooksManifest(const std::string& kit, std::string_view bytes) {
  std::vector<HookSummary> out;
  Result<json::Value> doc = json::Decode(bytes);
  if (!doc.ok() || !doc->is_object()) return out;
  const json::Value* table = doc->Get("hooks");
  if (table == nullptr) return out;
  Result<std::vector<HookEntryRef>> entries = TableEntries(*table);
  if (!entries.ok()) return out;
  for (const HookEntryRef& ref : *entries) {
    Identity id = IdentityOf(ref);
    HookSummary row;
    row.ID = row.IdentityKey = id.Key;
    row.Event = ref.Event;
    row.Matcher = ref.Matcher;
    row.Harness = row.Runtime = std::string(kSettingsHarness);
    row.Kit = kit;
    row.Source = "kit";
    row.Origin = "catalog";
    row.Status = "unknown";
    row.ReadOnlyReason = kCatalogReason;
    row.ScriptPath = PrimaryScriptFromEntry(*ref.Entry);
    row.Name = HookDisplayName(row.ScriptPath, id.Entry);
    row.EntryIdentity = std::move(id.Entry);
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<HookSummary>> ListHooks(const ctx::Context& ctx, const std::string& kits_dir,
                                           const std::string& home, ListOptions opts) {
  std::map<std::string, HookSummary> rows;
  if (!home.empty()) {
    Result<std::vector<harnessconfig::RestoreRecipe>> recipes =
        harnessconfig::ListRestoreRecipes(home);
    if (!recipes.ok()) {
      LogLine(opts, "[browsers] list hook restore recipes: " + recipes.error().Message());
    } else {
      for (const harnessconfig::RestoreRecipe& r : *recipes) rows[r.IdentityKey] = RecipeToSummary(r);
    }
  }
  if (ShouldIncludeGlobalSurfaces(home)) {
    Result<std::vector<HookSummary>> got = ListClaudeHarnessHooks(ctx, kits_dir, home, opts);
    if (!got.ok()) {
      LogLine(opts, "[browsers] list claude harness hooks: " + got.error().Message());
    } else {
      for (HookSummary& row : *got) MergeHookRow(&rows, std::move(row));
    }
  }
  if (!kits_dir.empty()) {
    Result<std::vector<HookSummary>> got = ListKitDeclaredHooks(ctx, kits_dir);
    if (!got.ok()) {
      LogLine(opts, "[browsers] list kit hook catalog: " + got.error().Message());
    } else {
      for (HookSummary& row : *got) MergeHookRow(&rows, std::move(row));
    }
  }
  std::vector<HookSummary> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(), [](const HookSummary& a, const HookSummary& b) {
    if (a.Harness != b.Harness) return a.Harness < b.Harness;
    if (a.Event != b.Event) return a.Event < b.Event;
    return a.Name < b.Name;
  });
  return out;
}

Result<HookMutation> MutateHookRegistration(const ctx::Context& ctx, const std::string& kits_dir,
                                            const std::string& home,
                                            const std::string& identity_key, bool enable,
                                            const std::string& fingerprint, ListOptions opts) {
  (void)kits_dir;  // catalog rows are never candidates
  if (strutil::TrimSpace(identity_key).empty()) return Rejected("identity key is required");
  ZV_ASSIGN_OR_RETURN(std::vector<HookSummary> rows, ListHooks(ctx, "", home, opts));
  std::optional<HookSummary> row;
  for (HookSummary& r : rows) {
    if (r.IdentityKey == identity_key) {
      row = std::move(r);
      break;
    }
  }
  if (!row) {
    Result<harnessconfig::RestoreRecipe> recipe =
        harnessconfig::LoadRestoreRecipe(home, identity_key);
    if (!recipe.ok()) return Rejected("hook not found");
    HookSummary r;
    r.IdentityKey = recipe->IdentityKey;
    r.Harness = recipe->Harness;
    r.Event = recipe->Event;
    r.Matcher = recipe->Matcher;
    r.EntryIdentity = recipe->EntryIdentity;
    r.SettingsPath = recipe->SettingsPath;
    r.Kit = recipe->Kit;
    r.ScriptPath = recipe->ScriptPath;
    r.Mutable = harnessconfig::HookHarnessEditable(recipe->Harness);
    row = std::move(r);
  }
  if (!row->Mutable && !enable)
    return Rejected(row->ReadOnlyReason.empty() ? std::string_view("hook is read-only")
                                                : std::string_view(row->ReadOnlyReason));
  if (!harnessconfig::HookHarnessEditable(row->Harness))
    return Rejected("codex hook registration is read-only in beta");

  ZV_ASSIGN_OR_RETURN(std::string claude_home, ResolveClaudeHarnessHome());
  harnessconfig::Source source;
  source.Path = row->SettingsPath.empty() ? pathx::Join({claude_home, "settings.json"})
                                          : row->SettingsPath;
  source.Format = harnessconfig::FormatClaudeJSON;
  source.AllowlistRoot = claude_home;
  source.Home = home;
  source.BackupKind = "hooks-json";

  Result<harnessconfig::HookEditResult> edited = [&]() {
    if (enable) return harnessconfig::EnableHook(source, fingerprint, identity_key);
    harnessconfig::HookRef ref;
    ref.IdentityKey = identity_key;
    ref.Harness = std::string(kSettingsHarness);
    ref.SettingsPath = source.Path;
    ref.Event = row->Event;
    ref.Matcher = row->Matcher;
    ref.EntryIdentity = row->EntryIdentity;
    ref.Kit = row->Kit;
    ref.ScriptPath = row->ScriptPath;
    return harnessconfig::DisableHook(source, fingerprint, ref);
  }();
  if (!edited.ok()) {
    // A file changed under the page is refused before anything is written.
    if (errors::Is(edited.error(), harnessconfig::ErrConfigChanged()))
      return Errorf("{}: {}", errRejected(), edited.error());
    return edited.error();
  }
  HookMutation out;
  out.IdentityKey = identity_key;
  out.Status = enable ? kRegistered : kNotRegistered;
  Result<harnessconfig::Fingerprint> now = harnessconfig::ReadHooksFingerprint(source);
  if (now.ok()) out.Fingerprint = *now;
  out.BackupPath = edited->BackupPath;
  return out;
}

}  // namespace zv::browsers
