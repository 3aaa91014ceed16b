// The emission driver: the one sequence that turns a prepared Claude Code
// emission into files. It picks the runtime and lifecycle roots for the
// destination, checks (and under --force clears) the output, runs every
// write through one write policy in a fixed order (runtime marker, hook
// manifest, hook expectations, hook files, settings.json hooks, the kit's
// folders, the status line, plugin.json), records the native ownership
// index, hands a plugin tree to activation, and commits. A failure after the
// first change undoes the policy's own writes before it is returned; the
// caller's journals undo the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/claude_code/plugintree.h"
#include "adapters/claude_code/statusline.h"
#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::kitloader {
class Value;
}

namespace zv::claude_code {

struct NativeDeclaration;

// Fault points between the driver's write steps (see base/fault).
inline constexpr const char* kEmitFaultMarker = "claude_code.emit.marker";
inline constexpr const char* kEmitFaultHooks = "claude_code.emit.hooks";
inline constexpr const char* kEmitFaultSettings = "claude_code.emit.settings";
inline constexpr const char* kEmitFaultContent = "claude_code.emit.content";
inline constexpr const char* kEmitFaultStatusline = "claude_code.emit.statusline";
inline constexpr const char* kEmitFaultIndex = "claude_code.emit.index";
inline constexpr const char* kEmitFaultCommit = "claude_code.emit.commit";

// How a folder of the kit's exports is written.
enum class FilterCategory { Content, Sidecar, Skip, BuildSidecar };
FilterCategory ContentFilterFor(const std::string& folder);

// The entries of one export folder: the objects of a list whose "path" is a
// non-empty text ("name" when it is a text). Anything else yields none.
std::vector<ExportEntry> EmitExportEntries(const kitloader::Value& folder);

// The report line of a plugin delivery, which leaves the kit's rules out:
// Claude Code reads rules from its own folders only, never from a plugin.
std::string PluginRulesDroppedWarning(const std::vector<ExportEntry>& rules);

// Activation of an emitted plugin tree. The root check fails when the
// plugin folder was replaced since emission; the commit step commits the
// emission and is run by activation at its own commit point. Returns the
// notice for the user (empty for none).
using PluginRootCheck = std::function<Status()>;
using PluginCommitStep = std::function<Status()>;
using ActivateEmittedPluginFn = std::function<Result<std::string>(
    const ctx::Context& ctx, const std::string& plugin_name, bool user_scope,
    const PluginRootCheck& root_check, const PluginCommitStep& commit,
    const framework::EmitRequest& req)>;

// Replaces activation through the claude program (ActivateEmittedPlugin),
// for tests; an empty function puts the claude program back.
void SetActivateEmittedPlugin(ActivateEmittedPluginFn fn);

// Runs the emission. mutation_started is set just before the first change
// to the target (also on the way to a failure). req carries Force, Merge and
// FreshResetRootFiles as Apply decided them. The report is empty on error.
// declared: what Prepare declared; a native write below the runtime root
// (outside the kit's lifecycle folder) that it does not name is refused,
// and the run rolled back. reads: the kit files the declaration kept.
Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const std::optional<PreparedStatusline>& statusline,
                                           bool& mutation_started,
                                           const framework::EmitRequest& req,
                                           const NativeDeclaration* declared = nullptr,
                                           ScrubbedReads* reads = nullptr);

}  // namespace zv::claude_code
