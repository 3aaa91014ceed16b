// Which Codex event receives a kit hook group, and with what matcher.
//
// Kit hooks are written against Claude Code's events and tool names. Codex
// has fewer events, accepts only a fixed set of values for its start, end
// and compaction events, and only its own tool names for tool events. A
// group is therefore projected whole, narrowed to the alternatives Codex
// understands, or dropped; the narrowed and dropped ones are explained to
// the user in one line each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/hookrefs/manifest.h"

namespace zv::codex {

enum class HookMatcherPolicy {
  Any = 0,      // any matcher passes unchanged
  Allowed = 1,  // only the listed values
  Tool = 2,     // only Codex tool matchers
};

struct HookEventMapping {
  std::string ClaudeEvent;
  std::string CodexEvent;  // empty when Codex has none
  bool Supported = false;
  std::vector<std::string> AllowedMatchers;
  HookMatcherPolicy MatcherPolicy = HookMatcherPolicy::Any;
};

// The fixed table, one row per Claude Code event.
const std::vector<HookEventMapping>& HookEventMappings();
// The row of a Claude Code event; none for an event the table lacks.
const HookEventMapping* LookupHookEventMapping(std::string_view claude_event);

struct NormalizedMatcher {
  std::string Matcher;  // what Codex gets
  bool Keep = false;    // false: the group is dropped
  std::vector<std::string> DroppedAtoms;
};

NormalizedMatcher NormalizeMatcherForCodexDetailed(std::string_view claude_event,
                                                   std::string_view matcher);

// "Bash", "Edit", "Write", "apply_patch" or "mcp__..." once one leading "^"
// and one trailing "$" are removed; never text holding "|".
bool IsCodexToolMatcherAtom(std::string_view s);
// One atom, or one parenthesised alternation of atoms such as ^(Bash|Edit)$.
bool IsCodexToolMatcher(std::string_view matcher);
// The parts of "^(a|b)$"-shaped text; none for any other shape.
std::optional<std::vector<std::string>> SimpleGroupedAlternationParts(std::string_view matcher);

// The short name a handler is reported under: the last path element of its
// last argument that is not a flag, else of its command, else "unknown".
std::string HookHandlerName(std::string_view command, const std::vector<std::string>& args);

struct DroppedHookGroup {
  std::string Event;
  std::string Matcher;
  std::vector<std::string> Handlers;
  std::string String() const;
};

struct NarrowedHookGroup {
  std::string Event;
  std::string Matcher;
  std::string Kept;
  std::vector<std::string> DroppedAtoms;
  std::vector<std::string> Handlers;
  std::string String() const;
  // The note about reads that lose their guard when "Read" was dropped.
  std::string UnguardedReadNote() const;
};

// The reason texts the emit log records under.
inline constexpr std::string_view kDroppedReason =
    "matcher not allowed in Codex - no equivalent Codex tool matcher for these Claude tools; not "
    "projected";
inline constexpr std::string_view kNarrowedReason =
    "dropped matcher atom(s) - no equivalent Codex tool matcher; handler(s) still run for the "
    "kept matcher only";
inline constexpr std::string_view kUnguardedReadNote =
    "; Codex reads through MCP and local function tools are unsupported and not guarded by these "
    "handler(s)";

// Whether Codex keeps a handler of a kit hook group: the event is supported,
// the handler runs a command and the group's matcher survives translation.
bool RetainsHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler);

}  // namespace zv::codex
