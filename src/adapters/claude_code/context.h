// The vocabulary every part of the Claude Code adapter shares: where an
// emission goes (its destination class), the scrub applied to kit text and
// the raw reader of a Claude settings.json. The install transaction's
// callbacks and the homes are the framework's (adapters/framework/observer.h,
// adapters/framework/homes.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/textpath.h"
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

DestinationClass ClassifyDestination(const framework::EmitRequest& req);
bool IsNative(DestinationClass c);
bool IsPlugin(DestinationClass c);

using framework::BinaryExtensions;
using framework::IsTextPath;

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

// A settings.json as its top-level members, raw: numbers keep their text
// and every member is written back as read.
using SettingsObject = json::Object;

// A missing file reads as empty; "read %s: <cause>" otherwise.
Result<SettingsObject> LoadClaudeSettingsRaw(const std::string& path);
// "parse %s: <cause>", "parse %s: trailing JSON content",
// "parse %s: settings JSON must be an object".
Result<SettingsObject> DecodeClaudeSettingsRaw(std::string_view data, const std::string& path);

}  // namespace zv::claude_code
