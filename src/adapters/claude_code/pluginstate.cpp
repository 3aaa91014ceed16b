/*
 * Establishes whether a zv plugin is in effect in Claude Code by comparing several sources that
 * must agree. InspectZolvanePluginActivityWithRunner leads: it reads the enablement from the
 * settings, the install record from the registry and the live status from the plugin list that the
 * runner returns, then checks the cached copy, the marketplace and the emitted manifest. The first
 * contradiction ends the work as "invalid". The readers keep "not there" apart from "there but
 * malformed": an optional registry that is missing gives an empty result, and a wrong type gives
 * an error.
 */
#include "adapters/claude_code/pluginstate.h"

#include <fmt/format.h>
#include <limits.h>

#include <cerrno>
#include <cstdlib>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/installmodes.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/procx/procx.h"

namespace zv::claude_code {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }
std::string Q(std::string_view s) { return strutil::Quote(s); }

// A member that must be a string when present (null reads as empty).
Error StringMember(const json::Object& o, std::string_view key, std::string* out) {
  const json::Value* v = o.Find(key);
  // The output is left untouched for a missing or null member, so callers pass a string that is
  // still empty.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return Error::New(fmt::format("json: cannot decode member {} as a string", Q(key)));
  *out = v->as_string();
  return {};
}

// Checks types only. Whether the scope is known and fits the project path is left to
// ValidateInstalledPluginRecordShape.
Result<InstalledPluginRecord> DecodeRecord(const json::Value& v) {
  if (!v.is_object()) return Error::New("json: record must be an object");
  InstalledPluginRecord r;
  const auto& o = v.as_object();
  if (Error e = StringMember(o, "scope", &r.Scope)) return e;
  if (Error e = StringMember(o, "projectPath", &r.ProjectPath)) return e;
  if (Error e = StringMember(o, "installPath", &r.InstallPath)) return e;
  if (Error e = StringMember(o, "version", &r.Version)) return e;
  return r;
}

Result<EffectivePluginStatus> DecodeStatus(const json::Value& v) {
  if (!v.is_object()) return Error::New("json: plugin status must be an object");
  EffectivePluginStatus s;
  const auto& o = v.as_object();
  if (Error e = StringMember(o, "id", &s.ID)) return e;
  if (Error e = StringMember(o, "scope", &s.Scope)) return e;
  if (Error e = StringMember(o, "installPath", &s.InstallPath)) return e;
  if (Error e = StringMember(o, "version", &s.Version)) return e;
  if (Error e = StringMember(o, "projectPath", &s.ProjectPath)) return e;
  // A missing or null member keeps the default value of the status struct.
  if (const json::Value* en = o.Find("enabled"); en != nullptr && !en->is_null()) {
    if (!en->is_bool()) return Error::New("json: cannot decode member \"enabled\" as a boolean");
    s.Enabled = en->as_bool();
  }
  if (const json::Value* errs = o.Find("errors"); errs != nullptr && !errs->is_null()) {
    if (!errs->is_array()) return Error::New("json: cannot decode member \"errors\" as an array");
    // Only the number of errors is kept; their contents are not examined.
    s.ErrorCount = errs->as_array().size();
  }
  return s;
}

// The project path matters only for the "project" scope, where both paths must resolve to the same
// place. A "local" record does not match a query for "project", even for the same folder.
bool ScopeMatches(const std::string& rec_scope, const std::string& rec_project,
                  const std::string& scope, const std::string& project_dir) {
  if (rec_scope != scope) return false;
  return scope != "project" || SameCanonicalPath(rec_project, project_dir);
}

}  // namespace

Result<json::Value> ReadStrictJSONFile(const std::string& path) {
  // Lstat does not follow a link, so a symbolic link is refused as not regular even when its
  // target is a plain file. Its error is returned unwrapped because callers test it for "not
  // found".
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return info.error();
  if (!info->IsRegular()) return Error::New(fmt::format("{} is not a regular file", path));
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return data.error();
  return json::Decode(*data);
}

// Has three outcomes: an empty optional when the settings say nothing about the plugin, true or
// false when they do, and an error for a wrong type. EffectivePluginEnabled needs the first two
// kept apart, since an explicit false overrides and silence does not.
Result<std::optional<bool>> PluginSettingValueIfPresent(const json::Object& settings,
                                                        const std::string& plugin_ref) {
  const json::Value* ep = settings.Find("enabledPlugins");
  if (ep == nullptr) return std::optional<bool>();
  if (!ep->is_object()) return Error::New("enabledPlugins must be an object");
  const json::Value* v = ep->as_object().Find(plugin_ref);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_bool())
    return Error::New(fmt::format("enabledPlugins[{}] must be a boolean", Q(plugin_ref)));
  return std::optional<bool>(v->as_bool());
}

Result<PluginEnablement> EffectivePluginEnabled(const std::string& claude_dir,
                                                const std::string& plugin_ref, bool project) {
  auto lookup = [&](const std::string& path) -> Result<std::optional<bool>> {
    auto s = LoadClaudeSettingsRaw(path);
    if (!s.ok()) return s.error();
    auto v = PluginSettingValueIfPresent(*s, plugin_ref);
    if (!v.ok()) return Errorf("{}: {}", path, v.error());
    return *v;
  };
  const std::string settings = pathx::Join({claude_dir, "settings.json"});
  ZV_ASSIGN_OR_RETURN(auto shared, lookup(settings));
  if (project) {
    const std::string local = pathx::Join({claude_dir, "settings.local.json"});
    ZV_ASSIGN_OR_RETURN(auto mine, lookup(local));
    // A value in the local file wins over the shared one, also when it is false. With true in
    // settings.json and false in settings.local.json the plugin is off, and the returned path
    // names settings.local.json as the file that decided.
    if (mine.has_value()) return PluginEnablement{mine, local};
  }
  // Also reached when no file mentions the plugin; the value is then unset and the path is that of
  // the shared settings.
  return PluginEnablement{shared, settings};
}

// Requires the exact marketplace name and an entry whose source is "./" followed by the plugin
// name, for example "./zv-core" for zv-core. That is the form UpsertMarketplaceEntryAt writes.
Error InspectZolvaneMarketplace(const std::string& path, const std::string& plugin_name,
                                const std::string& marketplace) {
  auto doc = ReadStrictJSONFile(path);
  auto bad = [](const std::string& why) {
    return Errorf("Zolvane marketplace is unavailable: {}", Error::New(why));
  };
  if (!doc.ok()) return Errorf("Zolvane marketplace is unavailable: {}", doc.error());
  if (!doc->is_object()) return bad("json: marketplace must be an object");
  std::string name;
  if (Error e = StringMember(doc->as_object(), "name", &name))
    return Errorf("Zolvane marketplace is unavailable: {}", e);
  // A missing name reads as empty and fails here against any marketplace name that is not empty.
  if (name != marketplace)
    return Error::New(fmt::format("marketplace name {} does not match {}", Q(name), Q(marketplace)));
  const json::Value* plugins = doc->as_object().Find("plugins");
  // A missing or null list is not a type error. It is treated like an empty one and ends in the
  // "does not contain" error at the bottom.
  if (plugins != nullptr && !plugins->is_null() && !plugins->is_array())
    return bad("json: cannot decode member \"plugins\" as an array");
  if (plugins != nullptr && plugins->is_array()) {
    for (const auto& entry : plugins->as_array()) {
      if (!entry.is_object()) return bad("json: marketplace entry must be an object");
      std::string entry_name;
      if (Error e = StringMember(entry.as_object(), "name", &entry_name))
        return Errorf("Zolvane marketplace is unavailable: {}", e);
      const json::Value* source = entry.as_object().Find("source");
      // An entry with the right name but another source, or a source that is not a string, is
      // passed over and the search goes on. Entries after a match are not looked at.
      if (entry_name == plugin_name && source != nullptr && source->is_string() &&
          source->as_string() == "./" + plugin_name)
        return {};
    }
  }
  return Error::New(
      fmt::format("Zolvane marketplace does not contain the canonical source for {}", plugin_name));
}

Error InspectZolvanePluginManifest(const std::string& path, const std::string& plugin_name) {
  auto doc = ReadStrictJSONFile(path);
  if (!doc.ok()) return Errorf("Zolvane plugin manifest is unavailable: {}", doc.error());
  std::string name;
  if (!doc->is_object())
    return Errorf("Zolvane plugin manifest is unavailable: {}",
                  Error::New("json: manifest must be an object"));
  if (Error e = StringMember(doc->as_object(), "name", &name))
    return Errorf("Zolvane plugin manifest is unavailable: {}", e);
  // Spaces around the manifest's name are forgiven in the comparison, but the error quotes the
  // name as it was read.
  if (Trim(name) != plugin_name)
    return Error::New(
        fmt::format("plugin manifest name {} does not match {}", Q(name), Q(plugin_name)));
  return {};
}

Result<EffectiveMatch> InspectEffectivePluginStatus(const ctx::Context& ctx,
                                                    const PluginListRunner& runner,
                                                    const std::string& claude_dir,
                                                    const std::string& project_dir,
                                                    const std::string& plugin_ref,
                                                    const std::string& scope) {
  // An empty std::function would throw when called, so a missing runner is turned into an error
  // first.
  if (!runner) return Error::New("effective Claude plugin status is unavailable");
  auto out = runner(ctx, claude_dir, project_dir);
  if (!out.ok()) return Errorf("query effective Claude plugin status: {}", out.error());
  auto doc = json::Decode(*out);
  if (!doc.ok()) return Errorf("parse effective Claude plugin status: {}", doc.error());
  if (!doc->is_array())
    return Errorf("parse effective Claude plugin status: {}",
                  Error::New("json: plugin status list must be an array"));
  // Entries are decoded in turn until one matches, so a malformed entry ahead of the match fails
  // the query even if it belongs to another plugin.
  for (const auto& v : doc->as_array()) {
    auto s = DecodeStatus(v);
    if (!s.ok()) return Errorf("parse effective Claude plugin status: {}", s.error());
    if (s->ID != plugin_ref || !ScopeMatches(s->Scope, s->ProjectPath, scope, project_dir))
      continue;
    // Checked after the match, so load errors of other plugins do not affect this one.
    if (s->ErrorCount > 0)
      return Error::New(fmt::format("claude reports load errors for {}", plugin_ref));
    return EffectiveMatch{s->Enabled, *s};
  }
  // No matching entry is not an error. The result then has no status, which the caller reads as
  // the plugin not being active.
  return EffectiveMatch{};
}

Error ValidateEffectivePluginStatus(const std::string& plugin_ref,
                                    const EffectivePluginStatus& status,
                                    const InstalledPluginRecord& record) {
  // Versions are compared as plain text, install paths after links are resolved. An install path
  // that cannot be resolved equals nothing, so a deleted install folder is reported here as a
  // mismatch.
  if (status.Version != record.Version || !SameCanonicalPath(status.InstallPath, record.InstallPath))
    return Error::New(fmt::format("claude reports mismatched runtime metadata for {}", plugin_ref));
  return {};
}

Result<std::string> RunClaudePluginList(const ctx::Context& ctx, const std::string& claude_dir,
                                        const std::string& project_dir) {
  // Found and gated the same way as every other run of the program.
  if (!ClaudeCLIAllowed(!project_dir.empty())) return ErrClaudeCLINotFound();
  ZV_ASSIGN_OR_RETURN(std::string program, FindClaudeProgram());
  const ClaudeCLILimits limits = CurrentClaudeCLILimits();
  // A project query runs in the project folder, so that the program sees that project's settings.
  // A user query runs in the parent of the Claude folder. A folder that cannot be resolved fails
  // before anything is started.
  auto cwd = framework::RealPath(project_dir.empty() ? pathx::Dir(claude_dir) : project_dir);
  if (!cwd.ok()) return Errorf("resolve Claude plugin query directory: {}", cwd.error());
  procx::RunSpec spec;
  spec.program = program;
  spec.args = {"plugin", "list", "--json"};
  spec.cwd = *cwd;
  // Replaces any value inherited from this process, so that the answer describes claude_dir and
  // not some other configuration.
  spec.env = EnvironmentWithOverride(ProcessEnvironment(), "CLAUDE_CONFIG_DIR", claude_dir);
  spec.timeout = limits.list_timeout;
  spec.output_cap = limits.output_cap;
  // Only standard output is the document: warnings on standard error must
  // not make a good answer unreadable.
  auto run = procx::Run(ctx, spec);
  if (!run.ok())
    return Errorf("claude plugin list: {}: {}", run.error(), "");
  // Tested before the exit status, so that a run that ran out of time is reported as such. If the
  // context itself has ended, its own error is given as the cause.
  if (run->timed_out)
    return Errorf("claude plugin list timed out: {}",
                  ctx.Done() ? ctx.Err() : Error::New(procx::DescribeExit(*run, spec.timeout)));
  // Both streams go into the message, since a failing program may explain itself on either. A line
  // break is put between them only when neither is empty: "a" and "b" become two lines, "a" alone
  // stays as it is.
  if (!run->ok())
    return Errorf("claude plugin list: {}: {}",
                  Error::New(procx::DescribeExit(*run, spec.timeout)),
                  Trim(run->out + (run->out.empty() || run->err.empty() ? "" : "\n") + run->err));
  // A cut-off list may not parse or may lack the entry that is looked for, so it is refused even
  // when the program succeeded.
  if (run->out_truncated)
    return Error::New(fmt::format("claude plugin list: output exceeds {} bytes", limits.output_cap));
  return std::move(run->out);
}

Result<std::optional<InstalledPluginRecord>> InspectOptionalInstalledPluginRegistry(
    const std::string& path, const std::string& plugin_ref, const std::string& scope,
    const std::string& project_dir) {
  using Out = std::optional<InstalledPluginRecord>;
  auto doc = ReadStrictJSONFile(path);
  if (!doc.ok()) {
    // A registry that does not exist means that nothing is installed. Any other failure to read it
    // is an error, because nothing can then be said about the plugin.
    if (fsutil::IsNotExist(doc.error())) return Out();
    return Errorf("installed plugin registry is unavailable: {}", doc.error());
  }
  auto unavailable = [](const std::string& why) {
    return Errorf("installed plugin registry is unavailable: {}", Error::New(why));
  };
  if (!doc->is_object()) return unavailable("json: registry must be an object");
  const auto& o = doc->as_object();
  // Starts at 0, so a registry with a missing or null version is refused below as unsupported
  // version 0.
  int64_t version = 0;
  if (const json::Value* v = o.Find("version"); v != nullptr && !v->is_null()) {
    if (!v->is_number() || !v->GetInt64(&version))
      return unavailable("json: cannot decode member \"version\" as an integer");
  }
  if (version != 2)
    return Error::New(fmt::format("unsupported installed plugin registry version {}", version));
  const json::Value* plugins = o.Find("plugins");
  // The plugins member must be there, while a missing entry for this plugin just means that it is
  // not installed.
  if (plugins == nullptr || plugins->is_null())
    return Error::New("installed plugin registry plugins field must be an object");
  if (!plugins->is_object()) return unavailable("json: cannot decode member \"plugins\" as an object");
  const json::Value* entry = plugins->as_object().Find(plugin_ref);
  if (entry == nullptr) return Out();
  if (entry->is_null())
    return Error::New(
        fmt::format("installed plugin registry entry for {} must not be null", plugin_ref));
  if (!entry->is_array())
    return Errorf("installed plugin registry entry for {} is invalid: {}", plugin_ref,
                  Error::New("json: entry must be an array"));
  // All records are decoded before any is compared, so one with a wrong type fails the lookup even
  // if it stands after the matching one.
  std::vector<InstalledPluginRecord> records;
  for (const auto& v : entry->as_array()) {
    auto r = DecodeRecord(v);
    if (!r.ok())
      return Errorf("installed plugin registry entry for {} is invalid: {}", plugin_ref, r.error());
    records.push_back(*r);
  }
  // The shape check, unlike the decoding, goes only as far as the first match. With a good user
  // record followed by a project record that lacks its path, a user query succeeds, while a
  // project query reaches the second record and fails.
  for (const auto& r : records) {
    if (Error e = ValidateInstalledPluginRecordShape(plugin_ref, r)) return e;
    if (ScopeMatches(r.Scope, r.ProjectPath, scope, project_dir)) return Out(r);
  }
  return Out();
}

// Ties the project path to the scope: a user record must not have one, a project or local record
// needs an absolute one, and for a managed record it is not checked. A path of spaces counts as
// missing. Any other scope is an error.
Error ValidateInstalledPluginRecordShape(const std::string& plugin_ref,
                                         const InstalledPluginRecord& r) {
  if (r.Scope == "user") {
    if (!Trim(r.ProjectPath).empty())
      return Error::New(fmt::format(
          "installed plugin registry user entry for {} must not declare projectPath", plugin_ref));
    return {};
  }
  if (r.Scope == "project" || r.Scope == "local") {
    if (Trim(r.ProjectPath).empty() || !pathx::IsAbs(r.ProjectPath))
      return Error::New(fmt::format(
          "installed plugin registry entry for {} has invalid projectPath", plugin_ref));
    return {};
  }
  if (r.Scope == "managed") return {};
  return Error::New(fmt::format("installed plugin registry entry for {} has invalid scope {}",
                                plugin_ref, Q(r.Scope)));
}

// Reports whether the marketplace is registered. The entry must be an object, but what it contains
// is not checked. A missing file gives false, like a missing entry.
Result<bool> InspectOptionalKnownMarketplaceRegistry(const std::string& path,
                                                     const std::string& marketplace) {
  auto doc = ReadStrictJSONFile(path);
  if (!doc.ok()) {
    if (fsutil::IsNotExist(doc.error())) return false;
    return Errorf("known marketplace registry is unavailable: {}", doc.error());
  }
  if (doc->is_null()) return Error::New("known marketplace registry must be an object");
  if (!doc->is_object())
    return Errorf("known marketplace registry is unavailable: {}",
                  Error::New("json: registry must be an object"));
  const json::Value* entry = doc->as_object().Find(marketplace);
  if (entry == nullptr) return false;
  if (!entry->is_object())
    return Error::New(
        fmt::format("known marketplace registry entry for {} must be an object", marketplace));
  return true;
}

// cache_root is the plugin's own folder in the cache, and the install must be a direct child of it
// named after the recorded version. The manifest inside that child must then carry the plugin's
// name.
Error InspectInstalledPluginCache(const std::string& cache_root, const std::string& plugin_name,
                                  const InstalledPluginRecord& record) {
  const std::string version = Trim(record.Version);
  const std::string install = Trim(record.InstallPath);
  if (version.empty() || install.empty() || !pathx::IsAbs(install))
    return Error::New("installed plugin registry has incomplete cache metadata");
  // Both the root and the install path are resolved, so a link higher up in the path does not
  // cause a mismatch.
  auto root = framework::RealPath(cache_root);
  if (!root.ok()) return Errorf("installed plugin cache root is unavailable: {}", root.error());
  auto info = fsutil::Lstat(record.InstallPath);
  if (!info.ok()) return Errorf("installed plugin cache is unavailable: {}", info.error());
  // The install folder itself must be a real directory; a link in its place is refused even if it
  // leads to one.
  if (info->IsSymlink() || !info->IsDir())
    return Error::New(fmt::format("installed plugin cache {} is not a directory", record.InstallPath));
  auto resolved = framework::RealPath(record.InstallPath);
  const Error mismatch = Error::New("installed plugin path does not match its canonical cache version");
  // Comparing the parent excludes folders outside the cache as well as ones nested deeper inside
  // it.
  if (!resolved.ok() || pathx::Dir(*resolved) != pathx::Clean(*root)) return mismatch;
  const std::string leaf = pathx::Base(*resolved);
  // The folder name may have "-" where the version has "+". Version "1.2.0+b3" is accepted in a
  // folder named "1.2.0+b3" or "1.2.0-b3".
  if (leaf != version && leaf != strutil::ReplaceAll(version, "+", "-")) return mismatch;
  return InspectZolvanePluginManifest(pathx::Join({*resolved, ".claude-plugin", "plugin.json"}),
                                      plugin_name);
}

// Both paths must resolve on disk for the answer to be true. Two identical strings that name a
// missing folder are therefore not the same, and neither are two blank ones.
bool SameCanonicalPath(const std::string& a, const std::string& b) {
  auto aa = AbsoluteUserMutationPath(a);
  auto bb = AbsoluteUserMutationPath(b);
  if (!aa.ok() || !bb.ok() || Trim(a).empty() || Trim(b).empty()) return false;
  auto ra = framework::RealPath(*aa);
  auto rb = framework::RealPath(*bb);
  if (!ra.ok() || !rb.ok()) return false;
  return SameUserMutationPath(*ra, *rb);
}

// The state starts as "absent" and becomes "valid" only after the last check has passed. "absent"
// also covers a plugin that is installed but that Claude Code does not list or lists as disabled.
// The path fields are filled before the checks, so a caller can show where things were looked for
// whatever the outcome.
PluginActivity InspectZolvanePluginActivityWithRunner(const ctx::Context& ctx,
                                                      const std::string& claude_dir,
                                                      const std::string& kit_in, bool project,
                                                      const PluginListRunner& runner) {
  const std::string kit = Trim(kit_in);
  const std::string plugin = "zv-" + kit;
  PluginActivity a;
  a.State = "absent";
  // For a project, claude_dir is the .claude folder inside it, so the project is its parent. An
  // empty project_dir stands for user scope in the calls below.
  const std::string project_dir = project ? pathx::Dir(claude_dir) : std::string();
  const std::string market =
      project ? ProjectMarketplaceNameAt(project_dir) : std::string(kLocalMarketplace);
  // Claude Code keeps its registries and cache in the user's config folder
  // for a project install too; the project holds only its settings.
  std::string state_dir = claude_dir;
  if (project) {
    auto home = framework::ResolveClaudeHomeFromEnv();
    // If the user's home cannot be resolved, the project's own .claude folder serves as the state
    // folder.
    if (home.ok()) state_dir = *home;
  }
  a.PluginRef = plugin + "@" + market;
  a.SettingsPath = pathx::Join({claude_dir, "settings.json"});
  a.RegistryPath = pathx::Join({state_dir, "plugins", "installed_plugins.json"});
  a.CachePath = pathx::Join({state_dir, "plugins", "cache", market, plugin});
  // The user-scope marketplace lives in the configured plugins root, which
  // ZOLVANE_PLUGIN_DIR may move away from the Claude home.
  std::string market_root = project_dir;
  if (!project) {
    auto root = framework::ResolvePluginsRoot(claude_dir);
    market_root = root.ok() ? *root : pathx::Join({claude_dir, "plugins"});
  }
  a.MarketplacePath = pathx::Join({market_root, ".claude-plugin", "marketplace.json"});
  a.ManifestPath = pathx::Join({market_root, plugin, ".claude-plugin", "plugin.json"});
  // Captures the result by reference, so the returned copy holds the fields filled up to the
  // moment of the failure.
  auto invalid = [&](const Error& e) {
    a.State = "invalid";
    a.Detail = e.Message();
    return a;
  };
  if (kit.empty()) return invalid(Error::New("kit name is required"));
  auto enabled = EffectivePluginEnabled(claude_dir, a.PluginRef, project);
  if (!enabled.ok()) return invalid(enabled.error());
  // Now names the file that decided, which for a project can be settings.local.json.
  a.SettingsPath = enabled->settings_path;
  const std::string scope = project ? "project" : "user";
  auto record = InspectOptionalInstalledPluginRegistry(a.RegistryPath, a.PluginRef, scope,
                                                       project_dir);
  if (!record.ok()) return invalid(record.error());
  // Without an install record the settings decide between two results. A plugin that they enable
  // contradicts the registry and is "invalid"; one that they do not enable is plainly "absent".
  if (!record->has_value()) {
    if (enabled->IsEnabled())
      return invalid(Error::New(fmt::format(
          "installed plugin registry has no matching {}-scope install for {}", scope,
          a.PluginRef)));
    return a;
  }
  const InstalledPluginRecord& rec = **record;
  a.InstallPath = rec.InstallPath;
  // The program is asked with state_dir as its configuration folder, the same one the registry was
  // read from, so that the two answers can be compared.
  auto status =
      InspectEffectivePluginStatus(ctx, runner, state_dir, project_dir, a.PluginRef, scope);
  if (!status.ok()) return invalid(status.error());
  // The program's answer decides here, not the settings read above. InstallPath is already set, so
  // an "absent" result can still tell where the inactive copy lies.
  if (!status->status.has_value() || !status->enabled) return a;
  // The listed status is matched with the registry record first, because the cache check that
  // follows takes its version and path from that record. The marketplace and manifest checks then
  // cover the source side, and the first failure becomes the detail.
  if (Error e = ValidateEffectivePluginStatus(a.PluginRef, *status->status, rec)) return invalid(e);
  if (Error e = InspectInstalledPluginCache(a.CachePath, plugin, rec)) return invalid(e);
  if (Error e = InspectZolvaneMarketplace(a.MarketplacePath, plugin, market)) return invalid(e);
  if (Error e = InspectZolvanePluginManifest(a.ManifestPath, plugin)) return invalid(e);
  a.State = "valid";
  return a;
}

}  // namespace zv::claude_code
