// What the runtimes' shares of an uninstall plan have in common: their
// ownership records leave the generic plan of the folder and go only by a
// removal proven against the bytes read now, after everything they protect
// is gone; a shared file's rewrite is proven against the bytes it was
// planned from; an outside native path is one a declared mutation root
// covers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/uninstallplan.h"
#include "base/errors/result.h"

namespace zv::framework {

// Takes the named records of the lifecycle folder out of the plan's lists.
void ReleaseListedRecords(UninstallPlan& plan, const std::string& root,
                          const std::vector<std::string>& names);
// The rewrite of a shared file from the bytes read at planning time to next
// (empty: the file goes), checked for links below root.
ConfigStripOp SectionRewriteOp(const std::string& path, const std::string& root,
                               const std::string& read, std::string next, bool preserve_mode);
// The record's removal, proven against its bytes as read now; nothing for
// an absent record. read_message has two {} for the path and the cause.
Error ScheduleRecordRemoval(UninstallPlan& plan, const std::string& root, const std::string& name,
                            const char* read_message);
void AddConfigOp(UninstallPlan& plan, ConfigStripOp op);
// The kit's section out of a shared AGENTS.md. The file may hold the
// sections of one kit for several runtimes, each planned from the bytes
// read at planning time and taken out one after the other: so the section
// is taken from the bytes found at the swap, once owned proves it is still
// the one planned (the swap refuses otherwise). A file left with nothing
// but white space goes; that is decided at planning time, from what
// remove says.
void AddSectionStrip(UninstallPlan& plan, const std::string& path, const std::string& root,
                     const std::string& read, bool remove,
                     std::function<bool(std::string_view)> owned,
                     std::function<std::string(std::string_view)> strip);
// A kept record keeps the folder's lifecycle records too, so that the next
// uninstall plans the folder again in full once the user has acted on the
// warning.
void KeepLifecycleRecords(UninstallPlan& plan, const std::string& root);
// Drops from the generic lists the shared AGENTS.md files the claims name
// (their sections are planned by the runtime's share).
void ExcludeClaimedAgentsMD(UninstallPlan& plan, const std::vector<std::string>& claims);

// The canonical form of an outside native path that a declared mutation
// root covers and a validation anchor reaches without a link; an absent
// path is accepted, anything but a regular file refused.
Result<std::string> ValidateExternalNativePath(const std::vector<std::string>& roots,
                                               const std::vector<std::string>& anchors,
                                               const std::string& path);

}  // namespace zv::framework
