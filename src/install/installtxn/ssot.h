// The single-source-of-truth check of a kits folder.
//
// A kit that extends a parent inherits the parent's skills, agents, commands
// and hook library files. A child that also carries its own copy of such an
// item without declaring an override leaves two diverging copies of one
// item; this check finds them. It only reads and never fails: a folder that
// cannot be listed counts as empty, a kit.yaml that cannot be read or parsed
// leaves its kit out.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "platform/yamlx/yamlx.h"

namespace zv::installtxn {

struct Violation {
  std::string KitPath;  // <kit folder>/kit.yaml
  std::string Category;
  std::string Message;
};

struct RawOverridesKit {
  std::string Name;
  std::string Extends;
  std::optional<yamlx::Node> Overrides;  // a mapping when present
};

inline constexpr size_t kDedupeKitYAMLLimit = 1048576;

std::vector<Violation> CheckSingleSourceOfTruth(const ctx::Context& ctx,
                                                const std::string& kits_dir);
// Kits by folder name, and the violations met while reading them.
std::map<std::string, RawOverridesKit> ParseAllKitsForDedupe(const std::string& kits_dir,
                                                             std::vector<Violation>* violations);
// The lower-case names a kit declares it overrides for one kind.
std::set<std::string> DeclaredOverrideNames(const std::optional<yamlx::Node>& overrides,
                                            const std::string& kind);
std::set<std::string> HookLibFiles(const std::string& dir);
std::set<std::string> DirEntryNames(const std::string& dir);

}  // namespace zv::installtxn
