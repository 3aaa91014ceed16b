// A kit's skills as Pi skill folders: one folder "zv-<name>" per skill below
// the skills root, each SKILL.md naming its folder. Also the helpers every
// Pi content category shares: reading an export's entry list and reading kit
// files through the kit's extends chain.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/framework/skilltext.h"
#include "adapters/pi/managed.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/value.h"

namespace zv::pi {

struct SkillEntry {
  std::string name;
  std::string path;  // "/" separators; a trailing "/" names a folder
};

// The entries of a list export (map items with text "name" and "path",
// trimmed, empty paths dropped) and whether the value was a list.
std::pair<std::vector<SkillEntry>, bool> SkillEntryList(const kitloader::Value& v);
// The export's value, or nullptr when the kit has none.
const kitloader::Value* KitExport(const framework::EmitRequest& req, const std::string& key);
// Whether "<kit>/<category>/<name>" is among the request's disabled keys.
bool IsDisabled(const framework::EmitRequest& req, const std::string& category,
                const std::string& name);

std::vector<std::string> SkillSourceOwners(const framework::EmitRequest& req);
std::string SkillSourceOwner(const ctx::Context& ctx, const std::string& dir,
                             const framework::EmitRequest& req);
Result<std::string> ReadSkillFromChain(const ctx::Context& ctx, const std::string& path,
                                       const framework::EmitRequest& req);

bool HasSkillsExport(const framework::EmitRequest& req);
std::string SkillNameFromEntry(const std::string& name, const std::string& path);
// "zv-<name>"; "pi emitter: skill name %q is not portable".
Result<std::string> CanonicalSkillDirName(const std::string& name, const std::string& path);
Error ValidateSkillEntries(const framework::EmitRequest& req);

struct PlannedSkillFile {
  std::string relPath;  // below the skills root, "/" separators
  std::string data;
  bool executable = false;  // the kit's copy may be run by its owner
};
// The skill files, their Markdown naming the helper files of installed
// skill folders as place says (place.folders is filled in here from the
// kit's skills).
Result<std::vector<PlannedSkillFile>> PrepareProjectSkillFiles(
    const ctx::Context& ctx, const framework::EmitRequest& req,
    framework::SkillTextPlace place = {});

// The notice that tells which name Pi lists each enabled skill under and
// the user types after /skill: when its folder took the zv- prefix the kit's
// name lacks; empty when every skill keeps its name.
std::string SkillRenameNotice(const framework::EmitRequest& req);

// The SKILL.md bytes with the front matter's name line set to expected
// (accepted: the one other name that may stand there).
Result<std::string> ProjectSkillFrontmatter(const std::string& data, const std::string& accepted,
                                            const std::string& expected);

// One warning per planned SKILL.md that begins with a UTF-8 byte-order
// mark: the file keeps its bytes, but Pi does not find front matter behind
// the mark and skips the skill.
std::vector<std::string> ByteOrderMarkWarnings(const std::string& skills_root,
                                               const std::vector<PlannedSkillFile>& files);

Result<CategoryResult> EmitProjectSkills(const ctx::Context& ctx, const std::string& extension_root,
                                         const std::string& anchor, const std::string& skills_root,
                                         const framework::EmitRequest& req,
                                         const std::vector<PlannedSkillFile>& files,
                                         ManagedWriteOutcomes& outcomes);

}  // namespace zv::pi
