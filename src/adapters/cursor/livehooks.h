// What a Cursor install's hooks really are once written: the report of a
// Cursor-only install names the hook events and scripts that are live in
// Cursor's hooks.json and provably the kit's (the entry as the ownership
// index recorded it, each script as it was written), never what the kit
// merely asked for. What cannot be proven is not disclosed at all.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::cursor {

// The Cursor emitter's user-wide mutation paths.
using CursorGlobalPaths = framework::GlobalPaths;

// The Cursor root of an install: <base>/.cursor for a project, else the
// first global mutation path whose last element is ".cursor".
Result<std::string> EmittedCursorRoot(const std::string& base_dir, bool global,
                                      const CursorGlobalPaths& global_paths);

struct CursorScriptRef {
  bool isScript = false;  // the value names something under hooks/
  std::optional<std::string> path;  // set when it resolves below <root>/hooks
};
// The script a command or argument of a hook entry names.
CursorScriptRef EmittedCursorHookScriptPath(const std::string& root, const std::string& value);

// The entry's scripts when every one it names resolves and still holds the
// bytes the index recorded; none otherwise.
std::optional<std::set<std::string>> VerifiedCursorHookScripts(
    const std::string& root, const json::Value& entry,
    const std::map<std::string, std::string>& path_hashes);

using EmittedCursorHooks = framework::LiveHooks;
// Reads back hooks.json of the install in out_dir; an error means the
// disclosure cannot be proven and is suppressed (Cursor's ReadLiveHooks).
Result<EmittedCursorHooks> SummarizeEmittedCursorHooks(const std::string& base_dir,
                                                       const std::string& out_dir, bool global,
                                                       const CursorGlobalPaths& global_paths);

}  // namespace zv::cursor
