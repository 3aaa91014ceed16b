// The project's script-audit snapshot: the advisory audit of the scripts in
// a project folder, kept as .zolvane/script-audit.json so that views can
// show the project's script risks without scanning again.
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/scriptaudit/scan.h"

namespace zv::scriptaudit {

// The snapshot document: {"schema_version": 1, "generated_at": <RFC 3339
// UTC, whole seconds>, "report": <the report>}.
json::Value SnapshotJSON(const Report& report, std::chrono::system_clock::time_point now);

// Replaces <dir>/.zolvane/script-audit.json with the snapshot of report.
// The document goes to an owner-only .zolvane/.script-audit.<digits>.tmp
// made exclusively, flushed, and renamed over the target; a failure removes
// the temporary and leaves the previous snapshot in place. The state folder
// must be a real folder (created 0750 when missing); a link there is
// refused and nothing is written.
Error WriteProjectSnapshot(const ctx::Context& ctx, const std::string& project_dir,
                           const Report& report);

// Scans the project folder (the default read limit) and writes its
// snapshot; a scan error is returned and nothing is written.
Error AuditProjectAndWriteSnapshot(const ctx::Context& ctx, const std::string& project_dir);

}  // namespace zv::scriptaudit
