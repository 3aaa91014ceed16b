// The content gate: what a draft must pass before it becomes a candidate.
//
// A changed path or an added line that carries a secret or an absolute
// local path refuses the draft outright ("evolve.candidate_refused"): such
// a draft never becomes a record, and the refusal names the rule and the
// file but never the text it matched. Deleted lines are never inspected,
// since removing a secret is what a user should do. Everything else a
// person should see before apply becomes a finding: the skill's security
// surface, added lines that read as instructions to an agent, permission
// keys of SKILL.md's front matter added or changed, SKILL.md references to
// files the candidate lacks, and a base shared by several kits. The gate
// is best-effort; it looks for known shapes and never calls a draft clean.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillevolve/base.h"
#include "core/skillevolve/sanitizer.h"
#include "core/skillevolve/store.h"

namespace zv::skillevolve {

inline constexpr std::string_view kRuleInstruction = "content.instruction_suspected";
inline constexpr std::string_view kRulePermissionAdded = "permission.added";
inline constexpr std::string_view kRulePathUnresolved = "path.unresolved";
inline constexpr std::string_view kRuleSharedAlias = "overlay.shared_alias";

// The front-matter keys that grant an agent more than the text does.
inline constexpr std::string_view kPermissionKeys[] = {"allowed-tools", "hooks", "scripts"};

// The findings, sorted by rule, path and detail without repeats, or the
// refusal.
Result<std::vector<Finding>> Gate(const skilloverlay::Overlay& overlay, const TextRedactFn& redactor,
                                  const Base& base, const skilloverlay::Tree& candidate,
                                  const std::vector<FileDiff>& diffs);

// The first refusal rule the lines match, or "".
std::string RefusingRule(const std::vector<std::string>& lines, const TextRedactFn& redactor);
// The lines a change adds: its diff's "+" lines, or every line of the
// candidate's file for a binary change.
std::vector<std::string> AddedLines(std::string_view path, const FileDiff& diff, const skilloverlay::Tree& candidate);
// The permission and reference findings of one changed SKILL.md.
std::vector<Finding> SkillMDFindings(std::string_view path, const std::vector<std::string>& added,
                                     const skilloverlay::Tree& base, const skilloverlay::Tree& candidate);
// The file references in one line: link targets, then backticked relative
// paths.
std::vector<std::string> FileRefs(std::string_view line);
// The front matter as key to value text (continuation lines appended).
std::map<std::string, std::string> FrontmatterBlocks(std::string_view content);
// Whether some file of the tree lies below path.
bool DirIn(std::string_view path, const skilloverlay::Tree& tree);

}  // namespace zv::skillevolve
