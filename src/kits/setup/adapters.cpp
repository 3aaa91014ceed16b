// Which runtime adapters setup enables, and the adapters' own configuration
// writes after config.yaml is saved.
#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/render/diagnostic.h"
#include "kits/setup/setup.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::setup {

namespace {

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Shared by both ways ResolveAdapterFlag can end up with nothing: a flag that names no adapter,
// and a list whose entries were all disabled.
Error EmptySelection() {
  return Error::New(
      "setup: adapter selection cannot be empty; list at least one adapter to keep, or disable "
      "every adapter with: zv setup --adapter none --no-interactive");
}

}  // namespace

// " a, ,b" gives "a" and "b". Order, spelling and duplicates are kept, so callers that need unique
// or canonical ids do that themselves.
std::vector<std::string> AdapterListFromCSV(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& part : strutil::Split(list, ",")) {
    std::string_view t = strutil::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> CanonicalAdapterList(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& e : AdapterListFromCSV(list))
    out.push_back(framework::CanonicalTargetID(e));
  return out;
}

// Loses the order of the list, so it serves membership tests only. Entries are canonical, and
// whatever is looked up in it must be made canonical first.
std::set<std::string> AdapterSetFromCSV(std::string_view list) {
  std::vector<std::string> ids = CanonicalAdapterList(list);
  return {ids.begin(), ids.end()};
}

std::string DefaultAdapterSelection() {
  // The step's own default is used only when the step exists and its default is not empty.
  if (std::optional<config::Step> s = config::StepByID("enabled_adapters");
      s && !s->DefaultValue.empty())
    return s->DefaultValue;
  return config::SetupAdapterSelection();
}

// An empty Error means the id is accepted: "none", or a name whose canonical form is registered.
Error ValidateSetupAdapterID(const std::string& id) {
  if (id == "none") return {};
  std::string canonical = framework::CanonicalTargetID(id);
  std::vector<std::string> registered = RegisteredAdapterIDs();
  if (canonical == "none" || Contains(registered, canonical)) return {};
  // Added to the local copy after the check, so that the message lists it among the valid choices.
  registered.push_back("none");
  std::string msg = fmt::format("setup: unknown adapter {}; valid adapters: {}",
                                strutil::Quote(id), strutil::Join(registered, ", "));
  // An id that the runtime table knows only as a global export is still refused, but the message
  // then names the command that installs it.
  if (const runtimeinfo::Descriptor* d = runtimeinfo::Find(canonical);
      d != nullptr && !d->global_export_name.empty()) {
    msg += fmt::format(
        "; {} ({}) installs only as a global export: zv kit init <kit> --target {} --global", d->id,
        d->global_export_name, d->id);
  }
  return Error::New(std::move(msg));
}

// An empty string as the result means that neither flag asked for a change. Otherwise the starting
// list is the flag's, then the current setting, then the default, and the disabled ids are taken
// out of it. With current "a,b" and only no_adapter "b" given, the result is "a".
Result<std::string> ResolveAdapterFlag(const std::string& adapter_flag, bool adapter_given,
                                       const std::string& no_adapter, const std::string& current) {
  std::vector<std::string> flagged = AdapterListFromCSV(adapter_flag);
  // adapter_given tells a flag passed with an empty value, which is an error, from a flag that was
  // left out.
  if ((adapter_given || !adapter_flag.empty()) && flagged.empty()) return EmptySelection();
  std::set<std::string> disabled = AdapterSetFromCSV(no_adapter);
  if (disabled.empty() && adapter_flag.empty()) return std::string();
  // Checked even for ids that are not in the starting list, so a mistyped name is reported instead
  // of having no effect.
  for (const std::string& e : AdapterListFromCSV(no_adapter))
    if (Error err = ValidateSetupAdapterID(e)) return err;

  bool from_flag = !flagged.empty();
  std::vector<std::string> base = flagged;
  if (base.empty()) base = AdapterListFromCSV(current);
  if (base.empty()) base = AdapterListFromCSV(DefaultAdapterSelection());

  std::vector<std::string> kept;
  for (const std::string& raw : base) {
    std::string entry = raw;
    // Only names from the flag are validated and made canonical. Entries from the current setting
    // or the default keep their spelling, and an unregistered one there does not fail the run.
    if (from_flag) {
      if (Error err = ValidateSetupAdapterID(raw)) return err;
      entry = framework::CanonicalTargetID(raw);
    }
    // The disabled test uses the canonical id, so an alias in the stored list is removed too.
    if (disabled.count(framework::CanonicalTargetID(entry)) || Contains(kept, entry)) continue;
    kept.push_back(entry);
  }
  if (kept.empty()) return EmptySelection();
  return strutil::Join(kept, ",");
}

// List order decides: the first enabled id that is registered is the target, and the result is
// empty when none is.
std::string InstallTargetFromEnabled(const std::string& enabled) {
  std::vector<std::string> registered = RegisteredAdapterIDs();
  for (const std::string& id : CanonicalAdapterList(enabled))
    if (Contains(registered, id)) return id;
  return {};
}

// Entries are compared by canonical id but returned as previously written, so changing only the
// spelling of an adapter does not count as disabling it. Previous "a,b" and next "b" give "a".
std::vector<std::string> DisabledAdapters(const std::string& previous, const std::string& next) {
  std::set<std::string> kept = AdapterSetFromCSV(next);
  std::vector<std::string> out;
  for (const std::string& e : AdapterListFromCSV(previous)) {
    if (e == "none" || kept.count(framework::CanonicalTargetID(e)) || Contains(out, e)) continue;
    out.push_back(e);
  }
  return out;
}

std::string RestorableAdapters(const std::string& previous) {
  std::vector<std::string> out;
  for (const std::string& e : AdapterListFromCSV(previous)) {
    // Validation yields an error for an unregistered id, and such entries are left out because the
    // restore command would be refused with them.
    if (e == "none" || ValidateSetupAdapterID(e)) continue;
    std::string id = framework::CanonicalTargetID(e);
    if (!Contains(out, id)) out.push_back(id);
  }
  return strutil::Join(out, ",");
}

std::string RestoreAdaptersCommand(const std::string& list) {
  if (list.empty()) return {};
  return "zv setup --adapter " + list + " --no-interactive";
}

std::string DisabledAdaptersWarning(const std::string& previous,
                                    const std::vector<std::string>& disabled) {
  std::string line = fmt::format("[!] this setup run replaced adapters.enabled (was {}) and "
                                 "disabled: {}.",
                                 strutil::Quote(previous), strutil::Join(disabled, ", "));
  // The command carries every registered adapter of the previous list, not just the disabled ones,
  // because the adapter flag replaces the whole selection. If "a,b" became "b", it names "a,b".
  std::string restore = RestorableAdapters(previous);
  if (!restore.empty())
    line += " To restore the registered adapters run: " + RestoreAdaptersCommand(restore);
  return line + "\n";
}

// Chooses whose configuration a setup step touches. An empty step, as well as "enabled_adapters",
// means all enabled adapters; a step matched by none of the cases gives an empty list, and then
// nothing is written.
std::vector<std::string> SetupAdapterIDs(const std::string& step, const config::Config& cfg) {
  if (step.empty() || step == "enabled_adapters") {
    std::vector<std::string> out;
    for (const std::string& e : AdapterListFromCSV(cfg.Adapters.Enabled))
      if (e != "none" && !Contains(out, e)) out.push_back(e);
    return out;
  }
  if (step == "anthropic_api_key") {
    // Taken from the runtime table, whether or not these adapters are enabled in cfg.
    std::vector<std::string> out;
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table())
      if (row.needs_anthropic_key) out.emplace_back(row.id);
    return out;
  }
  if (step == "codex_api_key_env_var" || step == "codex_default_model" ||
      step == "codex_provider")
    return {std::string(runtimeinfo::kCodex)};
  return {};
}

// Keyed by step ID; every adapter's BuildConfig receives this same map.
std::map<std::string, json::Value> SetupStepMap(const config::Config& cfg) {
  std::map<std::string, json::Value> out;
  for (const config::Step& s : config::AllSteps()) out[s.ID] = json::Value(GetStepValue(cfg, s));
  return out;
}

Error ApplySetupWrite(const framework::Write& w) {
  if (w.Path.empty()) return Error::New("empty write path");
  // Refused before the disk is touched, since the write below replaces the whole file.
  if (w.AppendMode) return Error::New("append-mode writes are not supported by setup");
  // The directory has to exist before the file is written. A mode of 0 means the adapter set none,
  // and the file then gets 0600, readable and writable by its owner only.
  if (Error e = fsutil::MkdirAll(pathx::Dir(w.Path), 0700)) return Errorf("create config dir: {}", e);
  if (Error e = fsutil::WriteFileAtomic(w.Path, w.Content, w.Mode ? w.Mode : 0600))
    return Errorf("write config: {}", e);
  return {};
}

// Returns the paths written, in order. The first build or write error ends the run: files written
// before it stay in place, and the caller gets the error instead of the list.
Result<std::vector<std::string>> ApplySetupAdapterWrites(const std::string& step,
                                                         io::Writer& warnings,
                                                         const flags::UniversalFlags& flags,
                                                         const config::Config& cfg) {
  std::vector<std::string> written;
  std::vector<std::string> ids = SetupAdapterIDs(step, cfg);
  if (ids.empty()) return written;
  std::map<std::string, json::Value> values = SetupStepMap(cfg);
  framework::Registry& registry = framework::DefaultRegistry();
  for (const std::string& id : ids) {
    // An adapter that needs the Anthropic key is passed over without a warning while that key is
    // blank.
    if (const runtimeinfo::Descriptor* row = runtimeinfo::Find(id);
        row != nullptr && row->needs_anthropic_key && strutil::TrimSpace(cfg.Keys.Anthropic).empty())
      continue;
    if (std::shared_ptr<framework::Installable> inst = registry.GetInstallable(id)) {
      Result<std::vector<framework::Write>> writes = inst->BuildConfig(values);
      if (!writes.ok()) return Errorf("setup: build {} adapter config: {}", id, writes.error());
      for (const framework::Write& w : *writes) {
        if (Error e = ApplySetupWrite(w))
          return Errorf("setup: write {} adapter config {}: {}", id, w.Path, e);
        written.push_back(w.Path);
      }
      continue;
    }
    // An adapter with an emitter has no configuration to write here, so it is skipped quietly. One
    // that is neither installable nor an emitter gets a warning, and the loop goes on.
    if (registry.GetEmitter(id)) continue;
    render::WriteDiagnostic(
        warnings, flags,
        fmt::format("Enabled adapter {} could not be configured automatically.",
                    strutil::Quote(id)),
        fmt::format("setup: adapter {} enabled but not registered as Installable",
                    strutil::Quote(id)),
        "Continue with the configured adapters.");
  }
  return written;
}

}  // namespace zv::setup
