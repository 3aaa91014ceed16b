/*
 * Builds the file tree of a new skill and writes nothing to disk. NewSkillTree either scaffolds a
 * single SKILL.md or hands over to FromDirTree, which loads a folder and rewrites the name in its
 * SKILL.md when it differs from the slug. Both paths return the tree with a note of where it came
 * from. YamlScalar keeps a description intact inside the front matter, and WithoutPathErr keeps
 * local paths out of messages.
 */
#include "kits/personalkitengine/kit_new_skill.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/strutil/strutil.h"
#include "core/personalkit/edit.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/tree.h"
#include "kits/personalkitengine/kit_files.h"
#include "kits/personalkitengine/kit_foundations.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/errors.h"

namespace zv::personalkitengine {
namespace {

std::string Scaffold(const std::string& slug, const std::string& description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n# {}\n\nWrite the instructions of this skill here.\n",
                     slug, YamlScalar(description), slug);
}

Result<NewSkillTreeResult> FromDirTree(const std::string& identity, const std::string& slug,
                                       const std::string& fromDir) {
  auto view = skilloverlay::OpenDirView(fromDir);
  if (!view.ok())
    return skilltransition::ValidationError(
        Error::Wrapping("--from-dir: " + WithoutPathErr(view.error()).Message(), {view.error()}));
  auto tree = personalkit::LoadSkillDir(**view, ".", identity);
  if (!tree.ok()) return MapKitError(tree.error());
  NewSkillTreeResult out{"from-dir", false, *tree};
  // A folder without SKILL.md gives null here and goes to RenameSkill as empty text; if no name
  // can be set there, the refusal below ends the call.
  const std::string* md = tree->DataRef("SKILL.md");
  if (md != nullptr && SkillName(*md) == slug) return out;
  personalkit::Renamed renamed = personalkit::RenameSkill(md == nullptr ? "" : *md, slug);
  if (!renamed.renamed)
    return MapKitError(
        personalkit::Refusef(personalkit::kCodeInvalid,
                             "SKILL.md of --from-dir has no frontmatter name to set to {}", slug));
  // The tree is rebuilt from copies of its files. Only the data of SKILL.md is replaced; paths and
  // modes stay as loaded.
  std::vector<skilloverlay::File> files;
  for (const std::string& path : tree->Paths()) {
    std::optional<skilloverlay::File> f = tree->FindFile(path);
    if (!f) continue;
    if (path == "SKILL.md") f->Data = renamed.text;
    files.push_back(std::move(*f));
  }
  auto rebuilt = skilloverlay::NewTree(files);
  if (!rebuilt.ok()) return MapKitError(rebuilt.error());
  out.tree = *rebuilt;
  out.renamed = true;
  return out;
}

}  // namespace

std::string YamlScalar(std::string_view text) {
  static constexpr std::string_view kSpecial = ":#'\"{}[],&*!|>%@`";
  static const std::vector<std::string_view> kWords = {"yes", "no", "true", "false", "null"};
  // Lower-cased so that "Yes" and "NULL" are caught too. Only the whole text counts: "no" gets
  // quoted, "no changes" stays plain.
  const std::string lower = strutil::ToLower(text);
  const bool plain = text.find_first_of(kSpecial) == std::string_view::npos &&
                     strutil::TrimSpace(text) == text && !text.starts_with("- ") &&
                     !text.starts_with("? ") &&
                     std::find(kWords.begin(), kWords.end(), lower) == kWords.end();
  if (plain) return std::string(text);
  // Backslashes must be doubled before quotes are escaped; the other way round, the backslash
  // added for a quote would itself be doubled and the quote would end the scalar early. Example:
  // say "hi" becomes "say \"hi\"".
  std::string quoted = strutil::ReplaceAll(text, "\\", "\\\\");
  quoted = strutil::ReplaceAll(quoted, "\"", "\\\"");
  return "\"" + quoted + "\"";
}

Result<NewSkillTreeResult> NewSkillTree(const std::string& identity, const std::string& slug,
                                        const std::string& fromDir, const std::string& description) {
  if (!fromDir.empty()) return FromDirTree(identity, slug, fromDir);
  const std::string desc =
      description.empty() ? "Describe what " + slug + " does and when to use it." : description;
  // The scaffold puts the description on one front matter line, and YamlScalar does not escape
  // line breaks. With fromDir set this is not reached and description is ignored.
  if (desc.find_first_of("\r\n") != std::string::npos)
    return skilltransition::ValidationErrorf("--description must be one line");
  auto tree = skilloverlay::NewTree({{"SKILL.md", "100644", Scaffold(slug, desc)}});
  if (!tree.ok()) return MapKitError(tree.error());
  return NewSkillTreeResult{"scaffold", false, *tree};
}

Error WithoutPathErr(const Error& err) {
  const fsutil::PathError* p = errors::As<fsutil::PathError>(err);
  if (p == nullptr) return err;
  return Error::Wrapping(p->op + ": " + p->err.Message(), {p->err});
}

}  // namespace zv::personalkitengine
