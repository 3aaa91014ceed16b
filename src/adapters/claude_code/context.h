// The vocabulary every part of the Claude Code adapter shares: where an
// emission goes (its destination class), the scrub applied to kit text, the
// install transaction's callbacks carried in the context, the Claude home
// and plugins root, and the raw reader of a Claude settings.json.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter/emit.h"
#include "adapters/adapter/textpath.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/io/writer.h"
#include "base/json/json.h"

namespace zv::claude_code {

inline constexpr std::string_view kTarget = "claude-code";

enum class DestinationClass {
  NativeGlobal,
  NativeProject,
  PluginGlobal,
  PluginProject,
  Build,
  OtherPluginTree,
};

DestinationClass ClassifyDestination(const adapter::EmitRequest& req);
bool IsNative(DestinationClass c);
bool IsPlugin(DestinationClass c);

// The install transaction's callbacks; each may be absent. A failing
// callback fails the step that called it.
struct MutationObserver {
  // Before a path is first changed.
  std::function<Error(const std::string& path)> before;
  // Before a path is written, with the bytes it is about to hold; when set
  // the writes call it instead of before, so that the journal can record
  // what the write will leave.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> beforeWrite;
  // Before a path is changed, with the previous content the writer read.
  std::function<Error(const std::string& path, bool existed, std::string_view previous,
                      uint32_t mode)>
      beforeInput;
  // After a write.
  std::function<Error(const std::string& path, std::string_view data, uint32_t mode)> after;
  // After a removal.
  std::function<Error(const std::string& path)> afterRemoval;
};

ctx::Context WithMutationObserverWithRemoval(
    const ctx::Context& ctx, decltype(MutationObserver::before) before,
    decltype(MutationObserver::beforeInput) before_input, decltype(MutationObserver::after) after,
    decltype(MutationObserver::afterRemoval) after_removal);
// ctx's observer with beforeWrite set (the other callbacks kept).
ctx::Context WithWriteIntentObserver(const ctx::Context& ctx,
                                     decltype(MutationObserver::beforeWrite) before_write);
// The observer carried by ctx; all callbacks empty when it carries none.
MutationObserver MutationObserverFrom(const ctx::Context& ctx);

struct HookRuntimeSnapshot {
  std::string ID;  // empty when no snapshot was taken
  std::string Recovery;
};
using HookRuntimeSnapshotFunc = std::function<Result<HookRuntimeSnapshot>(
    const ctx::Context& ctx, const std::vector<std::string>& paths)>;

ctx::Context WithHookRuntimeSnapshot(const ctx::Context& ctx, HookRuntimeSnapshotFunc fn);
// The function carried by ctx, or an empty function.
HookRuntimeSnapshotFunc HookRuntimeSnapshotFrom(const ctx::Context& ctx);

using adapter::BinaryExtensions;
using adapter::IsTextPath;

// Kit text normalised (composed form, invisible and bidirectional control
// characters and invalid bytes removed); binary files and texts with a NUL
// among their first 512 bytes pass unchanged. Removing characters prints a
// warning to `warn` (standard error when null) unless ZOLVANE_QUIET_EMITTER
// is exactly "1".
std::string ScrubEmitContent(std::string_view data, std::string_view path,
                             io::Writer* warn = nullptr);
// The same, taking the bytes over: content the scrub leaves as it is comes
// back without a copy.
std::string ScrubEmitContent(std::string&& data, std::string_view path,
                             io::Writer* warn = nullptr);

// ZOLVANE_CLAUDE_HOME when not empty (unchanged), else <user home>/.claude.
Result<std::string> ResolveClaudeHomeFromEnv();
// ZOLVANE_PLUGIN_DIR when not empty (unchanged), else <claude home>/plugins.
std::string ResolvePluginsRootFor(const std::string& claude_home);
// The user's home: HOME, else USERPROFILE; fails when both are empty.
Result<std::string> UserHome();

// A settings.json as its top-level members, raw: numbers keep their text
// and every member is written back as read.
using SettingsObject = json::Object;

// A missing file reads as empty; "read %s: <cause>" otherwise.
Result<SettingsObject> LoadClaudeSettingsRaw(const std::string& path);
// "parse %s: <cause>", "parse %s: trailing JSON content",
// "parse %s: settings JSON must be an object".
Result<SettingsObject> DecodeClaudeSettingsRaw(std::string_view data, const std::string& path);

}  // namespace zv::claude_code
