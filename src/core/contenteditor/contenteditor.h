// The one writer of the user's own markdown content under the home: agents,
// slash commands, hooks, rules and skills, each kind in the folder of its
// name directly in the home. The desktop page and the local dashboard both
// save through Save; kit content and the runtimes' own files are never
// written here.
//
// A save names its file by a relative path inside the kind's folder. Paths
// that leave the folder lexically (a leading separator, a colon, "..", a
// Windows device name) or through a link are refused before anything is
// written, and only ".md" (lower case) is editable. Missing folders on the
// way are made one at a time without following links, and only once the
// deepest folder that exists has been resolved and found inside the kind's
// folder, so a refused save never creates a folder outside it. The file is
// replaced by renaming a flushed temporary sibling (".content-editor-*.tmp",
// mode 0600) over it: a reader sees the old bytes or the new, never a part.
// There is no lock; of two saves of one file the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::contenteditor {

// The temporary sibling's name is kTempPrefix + random hex + kTempSuffix.
inline constexpr std::string_view kTempPrefix = ".content-editor-";
inline constexpr std::string_view kTempSuffix = ".tmp";

// Writes content byte for byte into <home>/<kind>/<rel_path>. source must be
// "user"; kind one of "agents", "commands", "hooks", "rules", "skills"
// (letter case matters). An empty error means the file now holds exactly
// content. The context is consulted once, before anything else.
Error Save(const ctx::Context& ctx, const std::string& home, std::string_view source,
           std::string_view kind, std::string_view rel_path, std::string_view content);

// Where a save would go, lexically: the kind's folder and the file in it,
// both absolute and cleaned.
struct UserPath {
  std::string Root;
  std::string Target;
};
Result<UserPath> ResolveUserPath(const std::string& home, std::string_view kind,
                                 std::string_view rel_path);

// Whether path is root or lies below it, lexically after cleaning both.
bool IsWithin(const std::string& root, const std::string& path);

}  // namespace zv::contenteditor
