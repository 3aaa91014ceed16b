#include "adapters/claude_code/statusline_dereg.h"

#include <memory>

#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/statuslinecmd.h"
#include "adapters/claude_code/tombstone.h"

namespace zv::claude_code {

namespace {

constexpr uint32_t kSettingsMode = 0600;

bool IsLeafConflict(const Error& err) {
  return errors::As<ProjectRuntimeLeafConflictError>(err) != nullptr;
}

// The settings file as it is now, anchored at the project root when there
// is a boundary, else at its existing parent folder.
Status CaptureFresh(const std::string& path, const ProjectRuntimeBoundary* boundary,
                    ActivationFileSnapshot* out) {
  *out = ActivationFileSnapshot{};
  out->path = path;
  if (boundary == nullptr) {
    ZV_TRY_STATUS(CaptureActivationFileAt(path, out));
    auto anchored = AnchorExistingActivationParent(out);
    if (!anchored.ok()) return anchored.error();
    return {};
  }
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary->Rel(path));
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, boundary->RootHandle().Dup());
  out->root = std::make_shared<fsutil::Root>(std::move(root));
  out->rel = rel;
  return CaptureActivationSnapshot(out);
}

void ReleaseRollbacks(ActivationFileSnapshot* fresh, ActivationFileSnapshot* caller) {
  fresh->restorePending = false;
  if (caller != nullptr) caller->restorePending = false;
}

}  // namespace

Status RemovePluginStatuslineRegistrationAt(const std::string& settings_path,
                                            const std::vector<std::string>& candidates,
                                            const ProjectRuntimeSettingsRemovalTicket* ticket,
                                            const ProjectRuntimeBoundary* boundary,
                                            ActivationFileSnapshot* caller) {
  if (boundary != nullptr) {
    Error err;
    auto rel = boundary->Rel(settings_path);
    if (!rel.ok())
      err = rel.error();
    else
      err = CheckProjectRuntimeTombstone(boundary->RootHandle(), *rel);
    if (err)
      return Errorf("plugin deactivation: recover restored statusLine settings tombstone: {}", err);
  }

  ActivationFileSnapshot fresh;
  if (Error err = CaptureFresh(settings_path, boundary, &fresh))
    return Errorf("plugin deactivation: capture restored statusLine settings: {}", err);
  if (!fresh.exists) return {};

  auto loaded = LoadClaudeSettingsForMutation(settings_path, &fresh);
  if (!loaded.ok())
    return Errorf("plugin deactivation: load restored statusLine settings: {}", loaded.error());
  SettingsObject& settings = loaded->settings;

  bool deleted = false;
  if (HasProjectPluginStatuslineRegistration(settings, candidates)) {
    deleted = settings.Erase("statusLine");
  } else if (ticket != nullptr && ticket->removeStatusline) {
    if (Error err = ValidateSettingsRemovalTicket(ticket, boundary, settings_path)) {
      if (IsLeafConflict(err)) ReleaseRollbacks(&fresh, caller);
      return Errorf("plugin deactivation: validate authorized statusLine settings: {}", err);
    }
    if (settings.size() != 1)
      return Error::New("plugin deactivation: authorized statusLine settings contain unexpected keys");
    if (!settings.Has("statusLine"))
      return Error::New("plugin deactivation: authorized statusLine settings are missing statusLine");
    deleted = settings.Erase("statusLine");
  }
  if (!deleted && (ticket == nullptr || !settings.empty())) return {};

  ZV_TRY_STATUS(ValidateActivationMutationInput(&fresh, loaded->input));
  if (!settings.empty() || ticket == nullptr) {
    const std::string bytes = settings.empty() ? std::string("{}\n") : EncodeClaudeSettings(settings);
    if (Error err = WriteActivationFileAtomic(settings_path, &fresh, bytes, kSettingsMode))
      return Errorf("plugin deactivation: write restored statusLine settings: {}", err);
    if (Error err = RecordActivationWrittenPostimage(&fresh, bytes, kSettingsMode))
      return Errorf("plugin deactivation: record restored statusLine settings: {}", err);
    return RecordActivationWrittenPostimage(caller, bytes, kSettingsMode);
  }

  if (Error err = RemoveAuthorizedSettings(*ticket, boundary, settings_path)) {
    if (IsLeafConflict(err)) ReleaseRollbacks(&fresh, caller);
    return Errorf("plugin deactivation: remove restored statusLine settings: {}", err);
  }
  if (Error err = RecordActivationRemovedPostimage(&fresh))
    return Errorf("plugin deactivation: record removed statusLine settings: {}", err);
  if (Error err = RecordActivationRemovedPostimage(caller))
    return Errorf("plugin deactivation: record rollback settings removal: {}", err);
  if (caller != nullptr) ZV_TRY_STATUS(ValidateActivationPostimages({caller}));
  if (Error err = RemoveActivationEmptyParent(settings_path, &fresh))
    return Errorf("plugin deactivation: remove empty settings directory: {}", err);
  return {};
}

}  // namespace zv::claude_code
