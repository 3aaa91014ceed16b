// The runtime-side pieces of preparing an atomic install batch: the private
// temporary folders it works in, the safety checks and writes of the frozen
// copy of a kit source, and the mapping of a build-only dry run's output
// roots onto the runtime paths the real install will write.
//
// Nothing here writes into a runtime; the folders live in the operating
// system's temporary folder and belong to the batch that made them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/installtxn/routes.h"

namespace zv::installtxn {

inline constexpr std::string_view kAtomicKitSourcePrefix = "zv-atomic-kit-source-";
inline constexpr std::string_view kAtomicPreviewPrefix = "zv-atomic-install-preflight-";

// A new private (0700) folder in the temporary folder (TMPDIR, else /tmp)
// whose name begins with prefix.
Result<std::string> MakePrivateTempDir(std::string_view prefix);

// A path a kit source reported for the snapshot must be relative, clean and
// trimmed; otherwise "kit source returned unsafe path %q".
Error CheckSnapshotSourcePath(const std::string& path);
// Where the file at path lands below kit_dir; a destination that leaves
// kit_dir is "kit source path %q escapes snapshot".
Result<std::string> SnapshotDestination(const std::string& kit_dir, const std::string& path);
// Writes a snapshot file: parents created 0700, the file 0600.
Error WriteSnapshotFile(const std::string& destination, std::string_view data);

// The regular files below dir as slash-separated relative paths, sorted;
// links are not followed (formerly `listRegularFiles`).
Result<std::vector<std::string>> ListRegularFiles(const std::string& dir);

// A native user-level install of a row built into a plugin folder (Claude
// Code's): each prepared root lies below the build root and lands at the
// same relative place in the row's home.
Result<std::vector<std::string>> HomeOutputRoots(const std::string& build_root,
                                                 const std::string& runtime_home,
                                                 const std::vector<std::string>& prepared);

// A global Codex install: the Codex home's config.toml, the build's ".codex/"
// files in the Codex home, its ".agents/skills/" files and every file of the
// build's own skills root (relative to it) in the user's skills root.
std::vector<std::string> CodexGlobalOutputRoots(const std::string& codex_home,
                                                const std::string& skills_root,
                                                const std::vector<std::string>& build_files,
                                                const std::vector<std::string>& build_skill_files);

// A project Codex install: each prepared root is a direct skill of the
// build's skills root and lands in the project's skills root; then the
// project Codex folder's config.toml and the build's ".codex/" files there.
Result<std::vector<std::string>> CodexProjectOutputRoots(
    const std::string& build_skills_root, const std::string& skills_root,
    const std::vector<std::string>& prepared, const std::string& codex_dir,
    const std::vector<std::string>& build_files);

// Adds the hooks-origin record ("codex-hooks-origin.json" beside the
// lifecycle folder) of every user-level Codex route; cleaned, later
// duplicates dropped.
std::vector<std::string> AppendAtomicCodexHooksOriginRoots(
    std::vector<std::string> roots, const std::vector<InstallTargetRoute>& routes);

}  // namespace zv::installtxn
