// Paths, loading, the typed save, the write step and the small readers.

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/binaryupdate/channel.h"
#include "state/config/config.h"
#include "state/config/internal.h"
#include "state/configschema/configschema.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/userenv/userenv.h"

namespace zv::config {

namespace detail {

// Keeps three outcomes apart: the text (possibly empty), no value for a file that does not exist,
// and an error for other read failures, so an unreadable file is not mistaken for a missing one.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  if (fsutil::IsNotExist(data.error())) return std::optional<std::string>();
  return data.error();
}

// Lines are trimmed first, so an indented directive still counts, and an empty list gives true.
// SaveConfig asks this of a document's header and footer, where a single ordinary comment line is
// enough for false.
bool OnlyDirectiveAndBlanks(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    std::string_view t = strutil::TrimSpace(l);
    if (t.empty()) continue;
    if (strutil::HasPrefix(t, configschema::kDirectivePrefix)) continue;
    return false;
  }
  return true;
}

}  // namespace detail

Result<std::string> DefaultConfigPath() {
  auto home = userenv::Home();
  if (!home.ok()) return Errorf("setup: resolve home dir: {}", home.error());
  return pathx::Join({*home, "config.yaml"});
}

Result<std::string> ConfigPathForZolvaneHome(std::string_view home) {
  if (home.empty()) return DefaultConfigPath();
  return pathx::Join({home, "config.yaml"});
}

// A missing file, an empty one and one with only comments all load as the empty Config, so success
// does not show that the file exists.
Result<Config> LoadConfig(const std::string& path) {
  auto data = detail::ReadIfExists(path);
  if (!data.ok()) return Errorf("setup: read config {}: {}", path, data.error());
  if (!*data) return Config{};
  auto doc = yamlx::Parse(**data);
  if (!doc.ok()) return Errorf("setup: parse config {}: {}", path, doc.error());
  if (!doc->root) return Config{};
  auto cfg = FromNode(*doc->root);
  if (!cfg.ok()) return Errorf("setup: parse config {}: {}", path, cfg.error());
  return cfg;
}

Error SaveConfig(const std::string& path, const Config& cfg) {
  // The folder is created before any check, so it is there even when the save is then refused or
  // finds nothing to change.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("setup: create config dir: {}", e);
  auto current = detail::ReadIfExists(path);
  // A read failure must stop the save: taken for an empty file, it would let the typed sections
  // replace settings that are still on disk.
  if (!current.ok()) return Errorf("setup: read config before save {}: {}", path, current.error());
  const std::string text = current->value_or("");
  yamlx::Node typed = ToNode(cfg);
  auto doc = yamlx::Parse(text);
  if (!doc.ok()) return Errorf("setup: parse existing config for merge: {}", doc.error());

  if (!doc->root || doc->root->IsNull()) {
    // A file without settings: the typed sections are all there is. Comment
    // lines in it (a commented template) would be buried under them, so
    // such a file is left for the user to edit.
    if (!detail::OnlyDirectiveAndBlanks(doc->header) ||
        !detail::OnlyDirectiveAndBlanks(doc->footer))
      return Errorf(
          "setup: refusing to save {}: the file holds only comments and no settings; add a "
          "setting by hand or empty it, then try again",
          path);
    doc->root = std::move(typed);
  } else if (!doc->root->IsMapping()) {
    return Errorf("setup: refusing to save {}: config document is not a mapping", path);
  } else {
    // Owned sections take the typed value (an unchanged one keeps its text);
    // every other entry stays as written.
    yamlx::Node& root = *doc->root;
    // Entries are collected again in file order. If the file has kit, notes and keys, and the
    // typed record has kit and telemetry but no keys, then kit takes the typed value, notes stays,
    // keys is dropped and telemetry is appended at the end.
    std::vector<yamlx::Pair> kept;
    kept.reserve(root.pairs().size());
    for (yamlx::Pair& p : root.pairs()) {
      // A key that is not a scalar has no plain text to compare, so it counts as the user's own
      // and is kept.
      bool owned = p.key.IsScalar() && detail::IsOwned(p.key.text());
      if (!owned) {
        kept.push_back(std::move(p));
        continue;
      }
      const yamlx::Node* v = typed.Get(p.key.text());
      if (!v) continue;  // the section became empty
      p.value.Replace(*v);
      kept.push_back(std::move(p));
    }
    // Must happen before the append loop: until then root still holds the entries that were moved
    // from, and FindPair would search those.
    root.pairs() = std::move(kept);
    for (const yamlx::Pair& p : typed.pairs())
      if (!root.FindPair(p.key.text())) root.Append(p.key, p.value);
  }
  std::string out = configschema::EnsureEditorDirective(yamlx::Emit(*doc));
  // The directive is part of the comparison, so a file that lacks it is rewritten even when its
  // settings are the same. A missing file also reads as empty text, hence the separate has_value
  // test.
  if (current->has_value() && out == text) return {};
  if (Error e = fsutil::WriteFileAtomic(path, out, 0600))
    return Errorf("setup: write config: {}", e);
  return {};
}

// Replaces the file without reading it and takes no lock, so a caller that derived the bytes from
// the current file must hold WithConfigLock from its read to this write.
Error WriteConfigDocument(const std::string& path, std::string_view bytes) {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700))
    return Errorf("setup: create config dir: {}", e);
  if (Error e = fsutil::WriteFileAtomic(path, configschema::EnsureEditorDirective(bytes), 0600))
    return Errorf("setup: write config: {}", e);
  return {};
}

Error RefuseLinkedConfig(const std::string& path) {
  // Looks at two levels, for a project the config.yaml and its .zolvane folder. Lstat describes
  // the entry itself instead of following it, and a failed Lstat is passed over so that a file not
  // yet created can be written.
  for (const std::string& p : {path, pathx::Dir(path)}) {
    auto info = fsutil::Lstat(p);
    if (info.ok() && info->IsSymlink())
      return Errorf("setup: refusing to write {}: {} is a link", path, p);
  }
  return {};
}

Error WriteConfigDocumentNoFollow(const std::string& path, std::string_view bytes) {
  // Comes before the write step, which creates folders, so a refused path leaves nothing new
  // behind.
  ZV_TRY_STATUS(RefuseLinkedConfig(path));
  return WriteConfigDocument(path, bytes);
}

// Only a failed path lookup or load falls back to true. A missing file loads as the empty Config,
// whose flag is false, so the answer is then false.
bool RoutineBackupsEnabled() {
  auto path = DefaultConfigPath();
  if (!path.ok()) return true;
  auto cfg = LoadConfig(*path);
  if (!cfg.ok()) return true;
  return cfg->Backups.Enabled;
}

// An unset scope means lean, but an unknown one means full with a warning. The match is
// case-sensitive after trimming: " lean " is accepted, while "Lean" gives full and the warning.
BackupScope ResolveBackupScope(const Config& cfg) {
  std::string scope(strutil::TrimSpace(cfg.Backups.Scope));
  if (scope.empty()) return {"lean", ""};
  if (scope == "full" || scope == "lean") return {scope, ""};
  return {"full", fmt::format("setup: unknown backups.scope {}, defaulting to full",
                              strutil::Quote(scope))};
}

Result<BackupScope> ResolveGlobalBackupScope() {
  auto path = DefaultConfigPath();
  if (!path.ok()) return path.error();
  auto cfg = LoadConfig(*path);
  if (!cfg.ok()) return cfg.error();
  return ResolveBackupScope(*cfg);
}

// Parses the file itself instead of calling LoadConfig, which would fail on a wrong shape in
// another typed section. Text that is not valid YAML still fails as a whole.
Result<SecretsSection> HostSecretsSection(std::string_view home) {
  auto path = ConfigPathForZolvaneHome(home);
  if (!path.ok()) return Errorf("secrets: resolve config path: {}", path.error());
  auto data = detail::ReadIfExists(*path);
  if (!data.ok()) return Errorf("secrets: read {}: {}", *path, data.error());
  if (!*data) return SecretsSection{};
  auto doc = yamlx::Parse(**data);
  if (!doc.ok()) return Errorf("secrets: parse {}: {}", *path, doc.error());
  SecretsSection out;
  if (!doc->root || doc->root->IsNull()) return out;
  if (!doc->root->IsMapping())
    return Errorf("secrets: parse {}: yaml: line {}: the configuration is not a mapping", *path,
                  doc->root->line());
  // Only the secrets section is read: a problem elsewhere in the file does
  // not stop the secrets store.
  yamlx::Node only = yamlx::Node::Mapping();
  if (const yamlx::Pair* p = doc->root->FindPair("secrets")) only.Append(p->key, p->value);
  // A wrong shape inside secrets is still an error here. Without that key FromNode gets an empty
  // mapping, and the three values stay unset.
  auto cfg = FromNode(only);
  if (!cfg.ok()) return Errorf("secrets: parse {}: {}", *path, cfg.error());
  out.backend = cfg->Secrets.Backend;
  out.vault_path = cfg->Secrets.VaultPath;
  out.hints = cfg->Secrets.Hints;
  return out;
}

// An empty result can mean a failed load or an unset channel; callers cannot tell which.
std::string PersistedKitChannel() {
  auto path = DefaultConfigPath();
  if (!path.ok()) return {};
  auto cfg = LoadConfig(*path);
  if (!cfg.ok()) return {};
  return std::string(strutil::TrimSpace(cfg->Kit.Channel));
}

// " Beta " gives "beta" and "nightly" gives "". The empty result stands for both blank and unknown
// text.
std::string NormalizeReleaseChannel(std::string_view text) {
  std::string c = strutil::ToLower(strutil::TrimSpace(text));
  if (c == "stable" || c == "beta") return c;
  return {};
}

std::string CLIUpdateChannel(std::string_view running_version) {
  std::string pref;
  if (auto path = DefaultConfigPath(); path.ok()) {
    // A failed path lookup or load leaves pref empty, so a broken settings file does not stop the
    // choice of a channel.
    if (auto cfg = LoadConfig(*path); cfg.ok()) pref = cfg->Updates.Channel;
  }
  auto choice = binaryupdate::ResolveCLIChannel("", false, pref, running_version);
  // An error from the resolver is not passed on; the caller gets a usable channel name instead.
  if (!choice.ok()) return "stable";
  return choice->channel;
}

}  // namespace zv::config
