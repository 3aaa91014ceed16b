// What a natively installed skill keeps of the kit's helper scripts: the
// script stays runnable, and the skill's text names it where the runtime
// finds it.
//
// A kit names a skill's helper as ${CLAUDE_PLUGIN_ROOT}/skills/<skill>/...,
// which only a Claude Code plugin session fills in. Each runtime's row says
// how its installed skills name such a file instead
// (runtimeinfo::SkillTextPaths); every skill writer passes the Markdown it
// writes through RewriteSkillText and takes the mode of a copied file from
// InstalledKitFileMode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "base/ctx/context.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {

struct SkillTextPlace {
  runtimeinfo::SkillTextPaths form = runtimeinfo::SkillTextPaths::kKept;
  // The runtime's project variable (kProjectVariable).
  std::string projectDirVariable;
  // The runtime's word for the project folder from any folder of it
  // (runtimeinfo's skill_project_root_word); a project install then names
  // skill folders from it, and a skill's own scripts/ paths too.
  std::string projectRootWord;
  // A project install: the project folder; empty for a global install.
  std::string projectDir;
  // The runtime root the whole plugin root stands for (kProjectVariable).
  std::string runtimeRoot;
  // The folder that holds the installed skill folders (kSkillFolder).
  std::string skillsRoot;
  // The kit's skill names (as its export and its text name them) and the
  // folder each is installed in (kSkillFolder).
  std::map<std::string, std::string> folders;
};

// The place of an install into the runtime whose row is row.
SkillTextPlace SkillTextPlaceFor(const runtimeinfo::Descriptor& row, std::string project_dir,
                                 std::string runtime_root, std::string skills_root);
// The same by the runtime's id; a runtime without a row keeps the text.
SkillTextPlace SkillTextPlaceFor(std::string_view runtime_id, std::string project_dir,
                                 std::string runtime_root, std::string skills_root);

// Whether the place names the project by its absolute path in place of
// the row's root word, its folder being no repository's top folder: the
// helpers then run from any folder of it, but not after the project moves.
bool ProjectRootNamedByPath(const SkillTextPlace& place);

// The text of a Markdown file written into the installed skill folder
// own_folder with its plugin-root references rewritten for the place; any
// other file (kit_path not ending in .md, any case) comes back unchanged,
// and so does a reference to a skill the place does not know under
// kSkillFolder. $CLAUDE_PLUGIN_ROOT without braces counts as the braced
// form. With a projectRootWord, a path the text gives relative to its
// skill's folder (scripts/..., ./scripts/..., standing as a word of its
// own) is written from the project root word in a project, and as an
// absolute path globally, so the model runs the helper from any folder.
std::string RewriteSkillText(const SkillTextPlace& place, std::string_view own_folder,
                             std::string_view kit_path, std::string_view text);

// Whether the kit's copy of rel may be run by its owner (a skill's helper
// script), asked of the kit and then of the kit it extends; a source that
// cannot tell, or a file it cannot look at, counts as not.
bool KitFileExecutable(const ctx::Context& ctx, const EmitRequest& req, const std::string& kit,
                       std::string_view rel);

// The mode of an installed copy of a kit file: 0700 when the kit's copy is
// executable, so that the skill's helper still runs, else 0600.
inline uint32_t InstalledKitFileMode(bool executable) { return executable ? 0700 : 0600; }

}  // namespace zv::framework
