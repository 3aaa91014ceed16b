// A project's .claude/settings.json that a plugin activation created because
// the project had none. The restore never puts a before-image back for it;
// instead a deactivation may delete it, but only while it holds nothing but
// what the deactivation itself is about to take away, and only when it held
// exactly what the activation wrote when the deactivation started. That
// permission is a ticket bound to the file's identity and exact content; the
// status-line removal consumes it. A file that started out indistinguishable
// from ours (absent, empty, or only our status line) must be gone at the end,
// or the deactivation keeps its claim on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/projectruntime_restore.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

struct ProjectRuntimeSettingsRemovalTicket {
  std::string rel;  // project-relative
  fsutil::FileInfo identity;
  ActivationFileImage expected;
  // The expected content still holds the plugin's status line, which goes
  // with the file.
  bool removeStatusline = false;
};

// Whether a lifecycle-created settings file was absent, an empty object or
// only the plugin's status line when the deactivation started (start is its
// snapshot then). False without a plan, boundary or snapshot.
Result<bool> StartedWithAmbiguousLifecycleCreatedSettings(
    const ProjectRuntimeRestorePlan* plan, const std::string& settings_path,
    const ActivationFileSnapshot* start, const std::vector<std::string>& statusline_scripts);

// After the deactivation: a leftover settings tombstone, or an ambiguous
// start that still leaves an empty settings object, keeps the authority.
Status RequireAmbiguousLifecycleCreatedSettingsDeleted(const ProjectRuntimeRestorePlan* plan,
                                                       const std::string& settings_path,
                                                       bool started);

// A ticket only when the file was created by the lifecycle, held exactly the
// installed content at the start, and now holds nothing but what the
// deactivation removes; none, without error, otherwise.
Result<std::optional<ProjectRuntimeSettingsRemovalTicket>> AuthorizeProjectEmptySettingsRemoval(
    const ProjectRuntimeRestorePlan* plan, const std::string& settings_path,
    const std::string& marketplace, const ActivationFileSnapshot* start,
    const std::vector<std::string>& statusline_scripts, const ProjectRuntimeBoundary* boundary);

// The live file is still the ticket's file with the ticket's content; a
// difference is a leaf conflict on settings_path. No ticket passes.
Status ValidateSettingsRemovalTicket(const ProjectRuntimeSettingsRemovalTicket* ticket,
                                     const ProjectRuntimeBoundary* boundary,
                                     const std::string& settings_path);
// Deletes the file through its tombstone after validating the ticket.
Status RemoveAuthorizedSettings(const ProjectRuntimeSettingsRemovalTicket& ticket,
                                const ProjectRuntimeBoundary* boundary,
                                const std::string& settings_path);

}  // namespace zv::claude_code
