// Reading one confirmed Claude Code transcript into evidence items.
//
// From the lines of a session it takes the first thing the user asked
// for, tool calls that failed, verification commands (test, lint and
// type-check runs) that failed or passed, user interrupts, corrections
// and confirmations, and whether the session used the skill under study.
// Every line's recorded working directory is checked before the line is
// parsed, so a session recorded outside the project is refused whole.
// Reading is bounded (10 MiB, 8 items per kind, 64 KiB of output per tool
// result), and every excerpt passes the run's sanitizer before it becomes
// an item. The skill reference rules and the failure categories live here
// too; the self-improve recorder shares FailureCategory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/skillevolve/evidence.h"
#include "core/skillevolve/scope.h"

namespace zv::skillevolve {

// A parsed skill reference.
struct SkillName {
  std::string Ref;         // as typed, trimmed
  std::string Normalized;  // lower case, no leading "/", ":" as "-"
  std::string Alias;       // the normalized name's last segment

  bool Matches(std::string_view name) const;
  bool MatchesToolUse(std::string_view tool, const std::optional<json::Value>& input) const;
  bool MentionedIn(std::string_view text) const;
};

Result<SkillName> ParseSkill(std::string_view text);
std::string NormalizeSkill(std::string_view text);

// The failure category of a failed tool's output: test_failure,
// build_error, permission_denied, not_found, timeout, rejected or
// unclassified.
std::string FailureCategory(std::string_view output);
// The task category of a first request ("unknown" for none).
std::string TaskCategory(std::string_view request);
// The verification command of a tool call's input, lower case with single
// blanks ("go test"), or empty.
std::string VerifyKind(const std::optional<json::Value>& input);
// The text of a tool result's output, at most 64 KiB.
std::string OutputText(const std::optional<json::Value>& output);
// Harness blocks (<system-reminder>…</system-reminder> and the like) cut
// out; an unclosed block drops the rest.
std::string CutHarnessBlocks(std::string_view text);
// "ev-" and 12 hex digits of the item's session, kind and line.
std::string ItemID(std::string_view session, std::string_view kind, int64_t line);

struct SessionEvidence {
  SessionScope Scope;
  std::vector<Item> Items;
};

SessionEvidence* Unused();

Result<SessionEvidence> ReadSession(const ctx::Context& ctx, const std::string& project_dir, Sanitizer& sanitizer,
                                    const ConfirmedSession& session, const SkillName& skill);

}  // namespace zv::skillevolve
