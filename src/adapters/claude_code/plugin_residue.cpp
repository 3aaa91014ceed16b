#include "adapters/claude_code/plugin_residue.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/residue.h"
#include "adapters/framework/observer.h"

namespace zv::claude_code {

namespace {

// The walk's answer for one value: the new value, whether it changed, and
// whether it stays in its parent.
struct Walked {
  json::Value value;
  bool changed = false;
  bool keep = true;
};

Walked Unchanged(const json::Value& v) { return Walked{v, false, true}; }

std::string OwnMatcher(const json::Object& o, const std::string& inherited) {
  const json::Value* m = o.Find("matcher");
  return m != nullptr && m->is_string() ? m->as_string() : inherited;
}

Walked CleanupEntries(const json::Value& v, const std::string& event, const std::string& matcher,
                      std::vector<RemovedSettingsHook>* out);

Walked CleanupEntry(const json::Value& v, const std::string& event, const std::string& inherited,
                    std::vector<RemovedSettingsHook>* out) {
  if (!v.is_object()) return Unchanged(v);
  const json::Object& o = v.as_object();
  const json::Value* cmd = o.Find("command");
  if (cmd != nullptr && cmd->is_string() && IsQuillmereHookCommand(cmd->as_string())) {
    out->push_back({event, OwnMatcher(o, inherited), cmd->as_string()});
    return Walked{json::Value(), true, false};
  }
  const json::Value* hooks = o.Find("hooks");
  if (hooks == nullptr) return Unchanged(v);
  Walked inner = CleanupEntries(*hooks, event, OwnMatcher(o, inherited), out);
  if (!inner.changed) return Unchanged(v);
  json::Object copy = o;
  if (inner.keep)
    copy.Set("hooks", std::move(inner.value));
  else
    copy.Erase("hooks");
  bool only_matcher = !copy.Has("command");
  for (const auto& [k, m] : copy)
    if (k != "matcher") only_matcher = false;
  if (only_matcher) return Walked{json::Value(), true, false};
  return Walked{json::Value(std::move(copy)), true, true};
}

Walked CleanupEntries(const json::Value& v, const std::string& event, const std::string& matcher,
                      std::vector<RemovedSettingsHook>* out) {
  if (!v.is_array()) return Unchanged(v);
  json::Array next;
  bool changed = false;
  for (const auto& e : v.as_array()) {
    Walked w = CleanupEntry(e, event, matcher, out);
    changed = changed || w.changed;
    if (w.keep) next.push_back(std::move(w.value));
  }
  if (!changed) return Unchanged(v);
  bool keep = !next.empty();
  return Walked{json::Value(std::move(next)), true, keep};
}

Walked CleanupHooks(const json::Value& v, std::vector<RemovedSettingsHook>* out) {
  if (!v.is_object()) return Unchanged(v);
  json::Object next;
  bool changed = false;
  for (const auto& [event, entries] : v.as_object()) {
    Walked w = CleanupEntries(entries, event, "", out);
    changed = changed || w.changed;
    if (w.keep) next.Set(event, std::move(w.value));
  }
  if (!changed) return Unchanged(v);
  bool keep = !next.empty();
  return Walked{json::Value(std::move(next)), true, keep};
}

}  // namespace

SettingsResidueCleanup CleanupQuillmereSettingsResidueDetailed(SettingsObject& settings) {
  SettingsResidueCleanup out;
  if (const json::Value* hooks = settings.Find("hooks")) {
    Walked w = CleanupHooks(*hooks, &out.hooks);
    if (w.changed) {
      if (w.keep)
        settings.Set("hooks", std::move(w.value));
      else
        settings.Erase("hooks");
      out.keys.push_back("hooks");
    }
  }
  if (const json::Value* sl = settings.Find("statusLine"); sl != nullptr && IsQuillmereStatusLine(sl)) {
    settings.Erase("statusLine");
    out.keys.push_back("statusLine");
  }
  std::stable_sort(out.hooks.begin(), out.hooks.end(),
                   [](const RemovedSettingsHook& a, const RemovedSettingsHook& b) {
                     return a.Event < b.Event;
                   });
  return out;
}

Result<SettingsResidueCleanup> RemoveQuillmereSettingsResidueDetailed(const ctx::Context& ctx,
                                                                      const std::string& path) {
  ActivationFileSnapshot snap;
  ZV_TRY_STATUS(CaptureActivationFileAt(path, &snap));
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<fsutil::Root> anchor, AnchorExistingActivationParent(&snap));
  snap.observer = framework::MutationObserverFrom(ctx);
  ZV_ASSIGN_OR_RETURN(LoadedSettings loaded, LoadClaudeSettingsForMutation(path, &snap));
  if (!loaded.input.exists) return SettingsResidueCleanup{};
  SettingsResidueCleanup cleaned = CleanupQuillmereSettingsResidueDetailed(loaded.settings);
  if (cleaned.keys.empty()) return SettingsResidueCleanup{};
  const std::string bytes = EncodeClaudeSettings(loaded.settings);
  if (Error err = ValidateActivationMutationInput(&snap, loaded.input))
    return Errorf("plugin activation: validate settings.json mutation: {}", err);
  if (Error err = WriteActivationFileAtomic(path, &snap, bytes, 0600))
    return Errorf("plugin activation: write settings.json: {}", err);
  if (Error err = RecordActivationWrittenPostimage(&snap, bytes, 0600))
    return Errorf("plugin activation: record settings.json mutation: {}", err);
  return cleaned;
}

Result<std::vector<std::string>> RemoveQuillmereSettingsResidue(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(SettingsResidueCleanup c,
                      RemoveQuillmereSettingsResidueDetailed(ctx::Context::Background(), path));
  return c.keys;
}

Result<std::vector<std::string>> QuillmereSettingsResidueKeys(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<SettingsObject> settings, LoadClaudeSettingsForResidue(path));
  if (!settings) return std::vector<std::string>{};
  return CleanupQuillmereSettingsResidueDetailed(*settings).keys;
}

Result<std::pair<SettingsObject, std::vector<std::string>>> CleanQuillmereSettingsResidueContent(
    std::string_view text) {
  ZV_ASSIGN_OR_RETURN(SettingsObject settings, DecodeClaudeSettingsRaw(text, "settings.json"));
  std::vector<std::string> keys = CleanupQuillmereSettingsResidueDetailed(settings).keys;
  return std::make_pair(std::move(settings), std::move(keys));
}

Status RemoveObservedFile(const ctx::Context& ctx, const std::string& path) {
  ActivationFileSnapshot snap;
  ZV_TRY_STATUS(CaptureActivationFileAt(path, &snap));
  if (!snap.exists) return {};
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<fsutil::Root> anchor, AnchorExistingActivationParent(&snap));
  snap.observer = framework::MutationObserverFrom(ctx);
  ZV_TRY_STATUS(ValidateActivationMutationInput(&snap, snap.PreImage()));
  ZV_TRY_STATUS(RemoveActivationFile(path, &snap));
  return RecordActivationRemovedPostimage(&snap);
}

}  // namespace zv::claude_code
