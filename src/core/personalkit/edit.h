// Edits of personal-kit.yaml that keep what the user wrote.
//
// Each edit takes the file's bytes and returns new bytes; the caller writes
// them. The edits change the YAML node tree rather than re-serialising the
// record, so comments, key order, scalar styles and every untouched line
// survive. Every edit parses its own output before returning it, so an
// edit never yields a manifest that would not load; on any refusal no
// bytes come back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "core/personalkit/manifest.h"
#include "platform/yamlx/yamlx.h"

namespace zv::personalkit {

struct Edited {
  std::string bytes;
  // The overlay directory the manifest now records for the skill (empty for
  // edits that record none).
  std::string dir;
};

Result<std::string> InitManifest(std::string_view name, std::string_view kit,
                                 std::string_view version);
// foundation: all-empty for none; otherwise checked like an extends entry
// and added when the manifest does not extend it yet.
Result<Edited> AddOverlay(std::string_view bytes, std::string_view identity, std::string_view dir,
                          const Extend& foundation);
Result<Edited> AddFork(std::string_view bytes, const Extend& foundation, const Fork& fork);
Result<std::string> AddLocalSkill(std::string_view bytes, const LocalSkill& skill);
// Moves the overlay of a foundation skill to a new fork of it; the overlay
// directory moves with it, unchanged on disk.
Result<Edited> ForkOverlay(std::string_view bytes, std::string_view identity,
                           std::string_view new_identity, std::string_view alias);

struct Renamed {
  std::string text;
  bool renamed = false;
};
// Rewrites the first "name:" line inside the front matter of a SKILL.md.
Renamed RenameSkill(std::string_view skill_md, std::string_view name);

// The frame shared by the additions: the manifest mapping handed to edit,
// whose text result comes back as Edited::dir.
using MappingEdit = std::function<Result<std::string>(yamlx::Node& manifest)>;
Result<Edited> AddPackage(std::string_view bytes, const MappingEdit& edit,
                          const Extend& foundation);
// Appends one entry of string pairs to the list under key, making the list
// when the key is missing or holds no sequence.
void AppendEntry(yamlx::Node& manifest, std::string_view key,
                 const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zv::personalkit
