// The hook plan: every kit file that must land beside a runtime's hook
// configuration for the kit's handlers to work, each with its bytes and the
// kit (the kit itself or its parent) that supplies it. It holds the scripts
// retained handlers reference, the files of exported hook folders and the
// shared code of the support folders, and it refuses sets of destinations
// that would land on one file where names ignore case or normalization.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/hookrefs/kit.h"
#include "adapters/hookrefs/manifest.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hookrefs {

// Folders of shared code that hook scripts load; with a manifest, their
// files are delivered whether or not a handler names them.
inline constexpr std::string_view kSupportDirs[] = {"hooks/lib/", "hooks/dravenhold/",
                                                    "hooks/notifications/"};

struct File {
  std::string Path;   // "/"-separated, relative to the kit root
  std::string Data;   // the file's bytes
  std::string Owner;  // the kit that supplied it
};

struct Plan {
  DocumentPtr Document;     // the manifest planned for; null for none
  std::vector<File> Files;  // sorted by path (byte order), each path once
};

// Whether a path names a support folder or lies inside one (formerly
// `isDeclaredSupportPath`).
bool IsDeclaredSupportPath(std::string_view path);
// Whether a file inside a support folder is delivered: not test or fixture
// material (a "test", "tests", "fixture", "fixtures", "testdata",
// "__tests__" or "__fixtures__" segment, or ".test."/".spec." in its name).
bool IncludeDeclaredSupportFile(std::string_view path);

// The paths of a kit's hooks export: for a sequence, each mapping's "path"
// text ("" when it has none); elements that are not mappings are skipped.
// Anything other than a sequence gives no paths.
std::vector<std::string> HookExportPaths(const json::Value& hooks_export);

// Builds the plan. owners holds the kit and then its parent, if any: a
// single file is looked up in that order (the kit shadows its parent) and
// folders are walked in reverse (the kit's files replace its parent's).
// retain is handed to Document::References.
Result<Plan> BuildPlan(const ctx::Context& ctx, const KitSource& source,
                       const std::vector<std::string>& owners, const DocumentPtr& manifest,
                       const RetainFn& retain, const json::Value& hooks_export);

// The same with the host's path rules replaced: on "windows" a backslash in
// an export path counts as a separator.
Result<Plan> BuildPlanFor(std::string_view os, const ctx::Context& ctx, const KitSource& source,
                          const std::vector<std::string>& owners, const DocumentPtr& manifest,
                          const RetainFn& retain, const json::Value& hooks_export);

// Refuses destinations that collide where names ignore case or Unicode
// normalization: two planned paths, a planned path and a reserved one (the
// generated manifest), or a file that is another path's folder.
Status CheckDestinations(const std::vector<std::string>& planned,
                         const std::vector<std::string>& reserved);

}  // namespace zv::hookrefs
