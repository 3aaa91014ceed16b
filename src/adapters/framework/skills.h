// Skill identity and projection.
//
// Kits may name the product's own skills in a namespaced form, "zv:" and the
// skill name. Runtimes whose skill folders must be portable names get
// "zv-" and the name instead, and the name line of the skill's SKILL.md
// front matter is rewritten to match without touching any other byte.
//
// Every emitter that projects skills can also say, before writing, which
// files it will put where (SkillProjection), so that an install whose skill
// folders would collide is refused up front.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::framework {

// Lower-case ASCII letters and digits in groups joined by single hyphens:
// ^[a-z0-9]+(?:-[a-z0-9]+)*$.
bool IsPortableSkillName(std::string_view name);

// "zv:" followed by a portable name becomes "zv-" and that name; any other
// name comes back unchanged.
std::string CanonicalSkillName(std::string_view name);

// The SKILL.md content with its top-level "name:" line rewritten to
// "name: <canonical name>"; content without front matter comes back as it
// is. Refusals:
//   "skill frontmatter contains duplicate top-level name fields"
//   "skill frontmatter has unsupported name syntax %q"
//   "skill frontmatter name %q is not portable"
//   "skill frontmatter is missing a top-level name field"
Result<std::string> ProjectCanonicalSkillFrontmatter(std::string_view content);

// One file an emitter plans to write for a skill.
struct PlannedSkillFile {
  std::string Alias;  // the skill's folder name in the runtime
  std::string Path;   // the file's path inside that folder
  std::string Data;
  bool Executable = false;  // the kit's copy may be run by its owner
};

struct SkillProjectionFile {
  std::string Path;    // inside the skill's folder, "/" separators
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Size = 0;
  bool operator==(const SkillProjectionFile&) const = default;
};

// One skill as an emitter will project it.
struct SkillProjection {
  std::string Root;   // the runtime's skills root
  std::string Alias;  // the skill's folder (or file) name under Root
  bool File = false;  // projected as one file rather than a folder
  std::string LifecycleDir;
  std::string ModeClass;                   // "100644"
  std::vector<SkillProjectionFile> Files;  // in planning order
  bool operator==(const SkillProjection&) const = default;
};

SkillProjectionFile NewSkillProjectionFile(std::string path, std::string_view content);

// One projection per alias (sorted by alias, byte order), each listing its
// files in input order with "\" turned into "/".
std::vector<SkillProjection> BuildSkillProjections(const std::string& skills_root,
                                                   const std::string& lifecycle_dir,
                                                   const std::vector<PlannedSkillFile>& files);

}  // namespace zv::framework
