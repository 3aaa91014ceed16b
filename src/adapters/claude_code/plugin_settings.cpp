/*
 * Applies the plugin's edits to marketplace.json and to a settings.json. An edit loads the
 * document with an image of the input, changes the decoded value in memory and hands the encoded
 * text to WriteEdited, which checks that image again before it writes. Settings edits first run
 * ValidatePluginSettingsOwnedFields, and activation relies on the shapes it has proved when it
 * opens members as objects. The snapshot pointer may be null: the edit then creates or probes
 * paths itself, where otherwise it asks the snapshot. Activation sets the marketplace and the
 * plugin key; deactivation takes them out and writes nothing when it finds nothing to remove.
 */
#include "adapters/claude_code/plugin_settings.h"

#include <fmt/format.h>

#include "adapters/framework/fsx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

// An empty string counts as blank too, because the search then finds no character and returns
// npos.
bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == s.npos; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Rebuilds the value from the leaves up so that nested objects are sorted as well. Array elements
// keep their order, since order carries meaning in a JSON array; only object keys are sorted.
json::Value SortedDeep(const json::Value& v) {
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.as_array()) a.push_back(SortedDeep(e));
    return a;
  }
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, e] : v.as_object()) o.Set(k, SortedDeep(e));
    o.SortKeys();
    return o;
  }
  return v;
}

std::string MarketplaceOr(const std::string& name) {
  return name.empty() ? std::string(kLocalMarketplaceName) : name;
}

// Writes an edited document: the input is proven unchanged first, the write
// goes through the snapshot's anchor, and the result becomes the post-image.
Status WriteEdited(const std::string& path, ActivationFileSnapshot* snap,
                   const ActivationFileImage& input, const std::string& bytes,
                   std::string_view phase, std::string_view file) {
  // The order matters: a changed input must stop the edit before anything is written, and the
  // post-image may only describe bytes that have been written. The phase and file arguments serve
  // the error texts alone.
  ZV_TRY_STATUS(ValidateActivationMutationInput(snap, input));
  if (Error err = WriteActivationFileAtomic(path, snap, bytes, 0600))
    return Errorf("plugin {}: write {}: {}", phase, file, err);
  // A failure here is returned as an error although the new bytes are already in the file.
  if (Error err = RecordActivationWrittenPostimage(snap, bytes, 0600))
    return Errorf("plugin {}: record {} postimage: {}", phase, file, err);
  return {};
}

}  // namespace

std::string PluginKey(const std::string& plugin, const std::string& marketplace) {
  return plugin + "@" + marketplace;
}

// Sorts a copy, so the caller's object keeps its member order. Invalid UTF-8 is kept because the
// document also holds settings that this code does not own and must hand back as they were.
std::string EncodeClaudeSettings(const SettingsObject& settings) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.keep_invalid_utf8 = true;
  opts.trailing_newline = true;
  return json::Encode(SortedDeep(json::Value(settings)), opts);
}

// Absent members pass; only a member that is present with the wrong type is refused. Beyond the
// two containers it looks at just this plugin's key and this marketplace's entry, so odd values
// under other names do not block an edit. UpsertClaudeSettingsAt calls as_object without a test of
// its own and depends on this having run.
Status ValidatePluginSettingsOwnedFields(const SettingsObject& settings, const std::string& plugin,
                                         const std::string& marketplace) {
  const json::Value* extra = settings.Find("extraKnownMarketplaces");
  const json::Value* enabled = settings.Find("enabledPlugins");
  if (extra != nullptr && !extra->is_object())
    return Errorf("settings field {} must be an object", Q("extraKnownMarketplaces"));
  if (enabled != nullptr && !enabled->is_object())
    return Errorf("settings field {} must be an object", Q("enabledPlugins"));
  const std::string key = PluginKey(plugin, marketplace);
  if (enabled != nullptr) {
    const json::Value* v = enabled->as_object().Find(key);
    if (v != nullptr && !v->is_bool())
      return Errorf("settings field {} entry {} must be a boolean", Q("enabledPlugins"), Q(key));
  }
  if (extra != nullptr) {
    const json::Value* m = extra->as_object().Find(marketplace);
    if (m != nullptr) {
      if (!m->is_object())
        return Errorf("settings field {} entry {} must be an object", Q("extraKnownMarketplaces"),
                      Q(marketplace));
      const json::Value* src = m->as_object().Find("source");
      if (src != nullptr) {
        if (!src->is_object())
          return Errorf("settings field {} entry {} source must be an object",
                        Q("extraKnownMarketplaces"), Q(marketplace));
        // Each of these fields may be missing, but a present one must be a string, whatever the
        // kind of source is.
        for (std::string_view f : {"source", "path", "repo"}) {
          const json::Value* fv = src->as_object().Find(f);
          if (fv != nullptr && !fv->is_string())
            return Errorf("settings field {} entry {} source field {} must be a string",
                          Q("extraKnownMarketplaces"), Q(marketplace), Q(f));
        }
      }
    }
  }
  return {};
}

bool SameMarketplaceDir(const std::string& a, const std::string& b) {
  if (Blank(a) || Blank(b)) return false;
  std::string ca = pathx::Clean(a), cb = pathx::Clean(b);
  // The text comparison comes first so that two spellings of a folder can match even when the
  // folder does not exist. Past this point both paths must resolve, and one that does not makes
  // the answer false.
  if (ca == cb || fsutil::EqualFoldWindowsName(ca, cb)) return true;
  auto ra = framework::RealPath(a);
  auto rb = framework::RealPath(b);
  if (!ra.ok() || !rb.ok()) return false;
  return pathx::Clean(*ra) == pathx::Clean(*rb);
}

bool IsExactOwnedProjectMarketplaceValue(const json::Value& v, const std::string& project_dir) {
  // The exact sizes here and below reject any extra member. {"source": {"source": "directory",
  // "path": "."}} passes for every project folder, but one more field inside the inner object
  // makes its size 3 and the entry no longer counts as owned, so the callers leave it in place.
  if (!v.is_object() || v.as_object().size() != 1) return false;
  const json::Value* src = v.as_object().Find("source");
  if (src == nullptr || !src->is_object() || src->as_object().size() != 2) return false;
  const json::Value* kind = src->as_object().Find("source");
  const json::Value* path = src->as_object().Find("path");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "directory") return false;
  if (path == nullptr || !path->is_string()) return false;
  return path->as_string() == "." || SameMarketplaceDir(path->as_string(), project_dir);
}

SettingsSource SettingsMarketplaceSource(const ActivationConfig& cfg) {
  SettingsSource s{cfg.Source.Kind, cfg.Source.Path, cfg.Source.Repo};
  // A project that is its own marketplace is stored as ".", not as the path it was given, and
  // IsExactOwnedProjectMarketplaceValue accepts that form without comparing folders. An empty kind
  // is treated as "directory" here, which agrees with MergeMarketplaceSourceEntry, where anything
  // but "github" is written as a directory.
  if (cfg.Scope == kScopeProject && (s.kind.empty() || s.kind == "directory") &&
      !Blank(cfg.ProjectDir) && !Blank(s.path) && SameMarketplaceDir(s.path, cfg.ProjectDir))
    s.path = ".";
  return s;
}

void MergeMarketplaceSourceEntry(json::Object& marketplace, const std::string& kind,
                                 const std::string& path, const std::string& repo) {
  json::Object src;
  // Starting from the old source keeps fields this code does not know. An old source that is not
  // an object is replaced by a fresh one.
  if (const json::Value* old = marketplace.Find("source"); old != nullptr && old->is_object())
    src = old->as_object();
  // Both locators go before one is set, or a change of kind would leave the other behind. A
  // directory source with path "." that becomes a github source with repo "o/r" ends with source
  // and repo and no path.
  src.Erase("path");
  src.Erase("repo");
  if (kind == "github") {
    src.Set("source", "github");
    src.Set("repo", repo);
  } else {
    src.Set("source", "directory");
    src.Set("path", path);
  }
  marketplace.Set("source", json::Value(std::move(src)));
}

void MoveLegacyProjectMarketplace(SettingsObject& settings, const std::string& marketplace,
                                  const std::string& project_dir) {
  const std::string legacy = "@" + std::string(kLocalMarketplaceName);
  json::Value* enabled = settings.Find("enabledPlugins");
  if (enabled == nullptr || !enabled->is_object()) return;
  json::Object moved;
  bool any = false;
  // The object is rebuilt because keys cannot be renamed while it is being walked. With the suffix
  // "@zolvane-local" (14 characters), the 21 characters of "zv-core@zolvane-local" are cut to the
  // first 7, "zv-core", and the new marketplace is appended. Other keys are copied unchanged.
  for (const auto& [key, value] : enabled->as_object()) {
    if (key.rfind("zv-", 0) == 0 && EndsWith(key, legacy)) {
      moved.Set(key.substr(0, key.size() - legacy.size()) + "@" + marketplace, value);
      any = true;
    } else {
      moved.Set(key, value);
    }
  }
  // Without a legacy key nothing is touched, so an old marketplace declaration on its own is not
  // removed.
  if (!any) return;
  settings.Set("enabledPlugins", json::Value(std::move(moved)));
  json::Value* extra = settings.Find("extraKnownMarketplaces");
  if (extra == nullptr || !extra->is_object()) return;
  // x refers into settings, so the erase below changes the document itself. A declaration that
  // differs from the exact owned form stays, even though its plugins have moved.
  json::Object& x = extra->as_object();
  const json::Value* reg = x.Find(kLocalMarketplaceName);
  if (reg != nullptr && IsExactOwnedProjectMarketplaceValue(*reg, project_dir))
    x.Erase(kLocalMarketplaceName);
  if (x.empty()) settings.Erase("extraKnownMarketplaces");
}

Status UpsertMarketplaceEntryAt(const std::string& marketplace_root, const std::string& plugin,
                                const std::string& marketplace, ActivationFileSnapshot* snap) {
  const std::string dir = pathx::Join({marketplace_root, ".claude-plugin"});
  const std::string path = pathx::Join({dir, "marketplace.json"});
  // With a snapshot the folder is not created here; its anchor is validated instead. Without one
  // the folder is made before the load.
  Error mk = snap != nullptr ? ValidateAnchor(snap) : fsutil::MkdirAll(dir, 0750);
  if (mk) return Errorf("plugin activation: mkdir marketplace dir: {}", mk);
  auto loaded = LoadMarketplaceJSONForMutation(path, snap);
  if (!loaded.ok()) return Errorf("plugin activation: load marketplace.json: {}", loaded.error());
  MarketplaceJSON& doc = loaded->doc;
  // A project document named as the user's marketplace is renamed with the
  // settings that enable its plugins (MoveLegacyProjectMarketplace).
  if (doc.Name.empty() ||
      (doc.Name == kLocalMarketplaceName && marketplace == kProjectMarketplaceName))
    doc.Name = MarketplaceOr(marketplace);
  // Filled in only when empty, so an owner name already in the document stays.
  if (doc.Owner.Name.empty()) doc.Owner.Name = "Zolvane";
  std::vector<MarketplacePluginEntry> plugins;
  bool found = false;
  // Keeps the order of the list and leaves one entry for the plugin. For a plugin p, the list a,
  // p, b, p becomes a, p, b: the first p is updated in place, with its other fields kept, and the
  // second is dropped.
  for (auto& e : doc.Plugins) {
    if (e.Name != plugin) {
      plugins.push_back(std::move(e));
      continue;
    }
    if (found) continue;
    found = true;
    e.Source = "./" + plugin;
    // Cleared together with the new Source, so that the entry does not carry an earlier raw form
    // beside the path just set.
    e.rawSource.reset();
    plugins.push_back(std::move(e));
  }
  if (!found) {
    MarketplacePluginEntry e;
    e.Name = plugin;
    e.Source = "./" + plugin;
    plugins.push_back(std::move(e));
  }
  // The loop moved the entries out of doc.Plugins, so the new list must be put back before the
  // document is encoded.
  doc.Plugins = std::move(plugins);
  return WriteEdited(path, snap, loaded->input, EncodeMarketplaceJSON(doc), "activation",
                     "marketplace.json");
}

Result<bool> RemoveMarketplaceEntryAt(const std::string& marketplace_root,
                                      const std::string& plugin, ActivationFileSnapshot* snap) {
  const std::string path = pathx::Join({marketplace_root, std::string(kMarketplaceManifestRel)});
  auto loaded = LoadMarketplaceJSONForMutation(path, snap);
  if (!loaded.ok())
    return Errorf("plugin deactivation: load marketplace.json: {}", loaded.error());
  MarketplaceJSON& doc = loaded->doc;
  std::vector<MarketplacePluginEntry> kept;
  for (auto& e : doc.Plugins)
    if (e.Name != plugin) kept.push_back(std::move(e));
  // Moving entries out does not change the size of doc.Plugins, so equal sizes mean that no entry
  // matched. The file is then left as it is and the caller gets false.
  if (kept.size() == doc.Plugins.size()) return false;
  doc.Plugins = std::move(kept);
  // The file is deleted only when no plugin is left and neither the document nor its owner has
  // extra fields. With such a field present, the document is written back with an empty plugin
  // list so that the field survives.
  if (doc.Plugins.empty() && doc.extraFields.empty() && doc.Owner.extraFields.empty()) {
    // This path does not go through WriteEdited, so it makes the same three steps itself: validate
    // the input, change the file, record the result. A file that is already gone at the removal
    // counts as removed.
    ZV_TRY_STATUS(ValidateActivationMutationInput(snap, loaded->input));
    if (Error err = RemoveActivationFile(path, snap); err && !fsutil::IsNotExist(err))
      return Errorf("plugin deactivation: remove marketplace.json: {}", err);
    if (Error err = RecordActivationRemovedPostimage(snap))
      return Errorf("plugin deactivation: record marketplace removal: {}", err);
    return true;
  }
  ZV_TRY_STATUS(WriteEdited(path, snap, loaded->input, EncodeMarketplaceJSON(doc), "deactivation",
                            "marketplace.json"));
  return true;
}

Status UpsertClaudeSettingsAt(const std::string& settings_path, const std::string& plugin,
                              ActivationFileSnapshot* snap, const ActivationConfig& cfg) {
  if (snap != nullptr) {
    if (Error err = ValidateAnchor(snap))
      return Errorf("plugin activation: validate settings directory: {}", err);
  } else if (Error err = fsutil::MkdirAll(pathx::Dir(pathx::Clean(settings_path)), 0750)) {
    return Errorf("plugin activation: mkdir settings dir: {}", err);
  }
  auto loaded = LoadClaudeSettingsForMutation(settings_path, snap);
  if (!loaded.ok()) return Errorf("plugin activation: load settings.json: {}", loaded.error());
  SettingsObject& settings = loaded->settings;
  const std::string marketplace = MarketplaceOr(cfg.MarketplaceName);
  // Must come before the first change: the as_object calls below would otherwise meet members of
  // another type.
  if (Error err = ValidatePluginSettingsOwnedFields(settings, plugin, marketplace))
    return Errorf("plugin activation: validate settings.json: {}", err);

  // Runs before the copies below are taken, so that they include the renamed keys. If this
  // plugin's own key was among them, it is set to true further down whatever value it brought
  // along.
  if (cfg.Scope == "project" && marketplace != kLocalMarketplaceName)
    MoveLegacyProjectMarketplace(settings, marketplace, cfg.ProjectDir);

  // Each container is copied out, changed and stored back. That way a missing one starts empty,
  // while other marketplaces and unknown fields of this marketplace's entry are carried over.
  json::Object extra;
  if (const json::Value* v = settings.Find("extraKnownMarketplaces")) extra = v->as_object();
  json::Object entry;
  if (const json::Value* v = extra.Find(marketplace)) entry = v->as_object();
  SettingsSource src = SettingsMarketplaceSource(cfg);
  MergeMarketplaceSourceEntry(entry, src.kind, src.path, src.repo);
  extra.Set(marketplace, json::Value(std::move(entry)));
  settings.Set("extraKnownMarketplaces", json::Value(std::move(extra)));

  json::Object enabled;
  if (const json::Value* v = settings.Find("enabledPlugins")) enabled = v->as_object();
  // Activation overrides an earlier false for this key.
  enabled.Set(PluginKey(plugin, marketplace), true);
  settings.Set("enabledPlugins", json::Value(std::move(enabled)));

  return WriteEdited(settings_path, snap, loaded->input, EncodeClaudeSettings(settings),
                     "activation", "settings.json");
}

// Returns what was taken out, such as "enabledPlugins:zv-core@zolvane-local", and an empty list
// tells the caller not to write. A missing plugin key does not end the work: the marketplace can
// still be removed when no other plugin uses it.
std::vector<std::string> StripClaudeSettingsPluginEnablement(SettingsObject& settings,
                                                             const std::string& plugin,
                                                             const std::string& marketplace,
                                                             const std::string& project_dir) {
  std::vector<std::string> removed;
  const std::string key = PluginKey(plugin, marketplace);
  json::Value* enabled = settings.Find("enabledPlugins");
  if (enabled != nullptr && enabled->is_object()) {
    json::Object& e = enabled->as_object();
    if (const json::Value* v = e.Find(key)) {
      // A key set to false is a deliberate setting and not an enablement to remove, so it stays
      // and so does the marketplace it refers to.
      if (!v->is_bool() || !v->as_bool()) return removed;
      e.Erase(key);
      removed.push_back("enabledPlugins:" + key);
    }
    // The marketplace must stay while another key refers to it, whatever that key's value. With
    // "zv-a@m" and "zv-b@m" enabled, stripping zv-a removes its key alone; stripping zv-b
    // afterwards also removes m.
    bool others = false;
    for (const auto& [k, v] : e)
      if (EndsWith(k, "@" + marketplace)) others = true;
    if (e.empty()) {
      settings.Erase("enabledPlugins");
    }
    if (others) return removed;
  }
  json::Value* extra = settings.Find("extraKnownMarketplaces");
  if (extra != nullptr && extra->is_object()) {
    json::Object& x = extra->as_object();
    if (const json::Value* reg = x.Find(marketplace)) {
      // Given a project folder, the declaration must have the exact owned form to be removed. With
      // an empty project_dir the name alone decides.
      if (!project_dir.empty() && !IsExactOwnedProjectMarketplaceValue(*reg, project_dir))
        return removed;
      x.Erase(marketplace);
      removed.push_back("extraKnownMarketplaces:" + marketplace);
    }
    if (x.empty()) settings.Erase("extraKnownMarketplaces");
  }
  return removed;
}

Result<std::vector<std::string>> RemoveClaudeSettingsPluginEnablementAt(
    const std::string& settings_path, const std::string& plugin, const std::string& marketplace,
    const std::string& project_dir, ActivationFileSnapshot* snap) {
  auto loaded = LoadClaudeSettingsForMutation(settings_path, snap);
  if (!loaded.ok())
    return Errorf("plugin deactivation: load settings.json: {}", loaded.error());
  // The snapshot's image already tells whether the file existed when it was loaded. Without a
  // snapshot the path is probed, and an error other than "not found" is reported, not taken for
  // absence.
  bool exists = false;
  if (snap != nullptr) {
    exists = loaded->input.exists;
  } else {
    auto info = fsutil::Lstat(settings_path);
    if (!info.ok() && !fsutil::IsNotExist(info.error()))
      return Errorf("plugin deactivation: stat settings.json: {}", info.error());
    exists = info.ok();
  }
  if (!exists) return std::vector<std::string>{};
  SettingsObject& settings = loaded->settings;
  // The strip below passes over containers of the wrong type without a word, so this check turns a
  // malformed document into an error.
  if (Error err = ValidatePluginSettingsOwnedFields(settings, plugin, marketplace))
    return Errorf("plugin deactivation: validate settings.json: {}", err);
  std::vector<std::string> removed =
      StripClaudeSettingsPluginEnablement(settings, plugin, marketplace, project_dir);
  // Nothing was removed, so the file keeps its own formatting and key order.
  if (removed.empty()) return removed;
  ZV_TRY_STATUS(WriteEdited(settings_path, snap, loaded->input, EncodeClaudeSettings(settings),
                            "deactivation", "settings.json"));
  return removed;
}

}  // namespace zv::claude_code
