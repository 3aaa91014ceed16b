// Read-only bridge views of data other packages own: the rollback
// snapshots (BackupsAPI), the projects' journal entries (JournalsAPI) and
// the hook log of the shipped hooks (HookDiagnosticsAPI). Each turns the page's arguments into one call of
// the owning service and its answer into the camel-case record the page
// reads; none writes anything, and errors of the services pass unchanged.
#pragma once

#include <memory>
#include <string>

#include "gui/api/dispatch.h"

namespace zv::api {

// BackupsAPI.ListBackups: the snapshots, newest first.
std::shared_ptr<BoundObject> NewBackupsAPI();

// JournalsAPI.ListJournals(projectId) (every registered project when
// empty) and GetJournal(projectId, slug).
std::shared_ptr<BoundObject> NewJournalsAPI(std::string home);

// HookDiagnosticsAPI.GetHookDiagnostics(scope, projectId, limit).
std::shared_ptr<BoundObject> NewHookDiagnosticsAPI(std::string home);

}  // namespace zv::api
