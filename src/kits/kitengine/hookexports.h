// The hook checks of `kit validate`: a kit that exports hook scripts ships a
// hooks/hooks.json, and every script the merged manifest wires, with every
// file it loads through a relative require, is exported as a file under
// hooks/ (runtimes that copy only exported files would lose it otherwise).
// Kit files are read through the kit source only; no script is ever run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "kits/kitengine/lints.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"

namespace zv::kitengine {

// "hooks/<name>.cjs" with no further "/".
bool IsTopLevelHookEntrypoint(std::string_view path);

// At most one "hooks" violation: the kit exports a top-level hook script but
// has no hooks/hooks.json.
std::optional<Violation> ValidateHooksManifest(const ctx::Context& ctx,
                                               const kitsource::Source& source,
                                               const std::string& kit, const std::string& rel_yaml,
                                               const kitloader::Kit& loaded);

struct HookExports {
  std::set<std::string> files;     // cleaned paths of single-file exports
  std::vector<std::string> dirs;   // cleaned folder exports with a trailing "/"
};
HookExports HookExportPaths(const kitloader::Value& hooks_export);

// The relative specifiers ("./", "../") of the static require calls of a
// script, in order; requires in comments and string literals do not count.
std::vector<std::string> StaticRequires(std::string_view content);

struct RequireCall {
  std::string specifier;
  size_t next = 0;
  bool ok = false;
};
// Parses "( 'spec' )" after the word require at pos.
RequireCall ParseRequireCall(std::string_view text, size_t pos);

// The wired and required hook files the kit does not export as files.
std::vector<Violation> ValidateWiredHookExports(const ctx::Context& ctx,
                                                const kitsource::Source& source,
                                                const std::string& kit,
                                                const std::string& rel_yaml,
                                                const kitloader::Kit& loaded);

}  // namespace zv::kitengine
