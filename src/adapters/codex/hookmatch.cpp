/*
 * Decides, from a fixed event table, whether a kit hook group can run under Codex and which
 * matcher text it gets there. A group's event is looked up first; the row's policy then selects
 * how the trimmed matcher is tested, and the result carries the matcher to write, a keep flag and
 * the alternatives that were left out. Retention checks go through the same translation, so they
 * agree with it. The notice types only format names and atoms handed to them. The only shared
 * state is the table and its index, built on first use and constant afterwards.
 */
#include "adapters/codex/hookmatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

using strutil::Quote;
using strutil::TrimSpace;

std::string JoinedOrNone(const std::vector<std::string>& items) {
  return items.empty() ? std::string("none") : strutil::Join(items, ", ");
}

void AddOnce(std::vector<std::string>* list, const std::string& s) {
  if (std::find(list->begin(), list->end(), s) == list->end()) list->push_back(s);
}

// Splits on "|" and sorts each trimmed alternative by accept. Order is kept, repeats collapse and
// empty alternatives vanish: for PreToolUse, "Bash|Read||Bash" gives Matcher "Bash" with
// DroppedAtoms {"Read"}.
template <typename Accept>
NormalizedMatcher NormalizeMatcherParts(std::string_view matcher, Accept accept) {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  for (const std::string& raw : strutil::Split(matcher, "|")) {
    std::string part(TrimSpace(raw));
    if (part.empty()) continue;
    AddOnce(accept(part) ? &kept : &dropped, part);
  }
  // With nothing accepted the default result has Keep false, and its DroppedAtoms stays empty even
  // though alternatives were refused.
  if (kept.empty()) return {};
  return {strutil::Join(kept, "|"), true, std::move(dropped)};
}

std::string_view StripAnchors(std::string_view s) {
  if (!s.empty() && s.front() == '^') s.remove_prefix(1);
  if (!s.empty() && s.back() == '$') s.remove_suffix(1);
  return s;
}

}  // namespace

const std::vector<HookEventMapping>& HookEventMappings() {
  using P = HookMatcherPolicy;
  // Notification has a row with Supported false, so translation drops it just as it drops an event
  // that has no row.
  static const std::vector<HookEventMapping> table = {
      {"SessionStart", "SessionStart", true, {"startup", "resume", "clear", "compact"}, P::Allowed},
      {"SessionEnd", "SessionEnd", true, {"other"}, P::Allowed},
      {"UserPromptSubmit", "UserPromptSubmit", true, {}, P::Any},
      {"PreToolUse", "PreToolUse", true, {}, P::Tool},
      {"PostToolUse", "PostToolUse", true, {}, P::Tool},
      {"PermissionRequest", "PermissionRequest", true, {}, P::Tool},
      {"Stop", "Stop", true, {}, P::Any},
      {"SubagentStart", "SubagentStart", true, {}, P::Any},
      {"SubagentStop", "SubagentStop", true, {}, P::Any},
      {"Notification", "", false, {}, P::Any},
      {"PreCompact", "PreCompact", true, {"manual", "auto"}, P::Allowed},
      {"PostCompact", "PostCompact", true, {"manual", "auto"}, P::Allowed},
  };
  return table;
}

const HookEventMapping* LookupHookEventMapping(std::string_view claude_event) {
  // The index points into the static table, which is never changed, so the pointers stay valid.
  // The transparent std::less<> lets find take a string_view without building a string.
  static const std::map<std::string, const HookEventMapping*, std::less<>> index = [] {
    std::map<std::string, const HookEventMapping*, std::less<>> m;
    for (const HookEventMapping& row : HookEventMappings()) m.emplace(row.ClaudeEvent, &row);
    return m;
  }();
  auto it = index.find(claude_event);
  return it == index.end() ? nullptr : it->second;
}

bool IsCodexToolMatcherAtom(std::string_view s) {
  // Must come before the prefix test: "mcp__a|Read" would otherwise pass as one atom because it
  // starts with "mcp__".
  if (s.find('|') != std::string_view::npos) return false;
  s = StripAnchors(s);
  return s == "Bash" || s == "Edit" || s == "Write" || s == "apply_patch" ||
         strutil::HasPrefix(s, "mcp__");
}

std::optional<std::vector<std::string>> SimpleGroupedAlternationParts(std::string_view matcher) {
  std::string_view s = StripAnchors(TrimSpace(matcher));
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  // Nested or further parentheses are refused, so "(a)|(b)" is not misread as one group holding
  // "a)" and "(b".
  if (s.empty() || s.find_first_of("()") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& raw : strutil::Split(s, "|")) {
    std::string part(TrimSpace(raw));
    // One empty alternative, as in "(Bash|)", rejects the whole shape, unlike the ungrouped split,
    // which skips empties.
    if (part.empty()) return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

bool IsCodexToolMatcher(std::string_view matcher) {
  if (matcher.empty()) return false;
  // Once the text has the grouped shape, every part must be an atom: "^(Bash|Edit)$" passes,
  // "(Bash|Read)" does not.
  if (auto parts = SimpleGroupedAlternationParts(matcher)) {
    return std::all_of(parts->begin(), parts->end(),
                       [](const std::string& p) { return IsCodexToolMatcherAtom(p); });
  }
  return IsCodexToolMatcherAtom(matcher);
}

NormalizedMatcher NormalizeMatcherForCodexDetailed(std::string_view claude_event,
                                                   std::string_view matcher) {
  const HookEventMapping* row = LookupHookEventMapping(claude_event);
  if (!row || !row->Supported) return {};
  std::string m(TrimSpace(matcher));
  // An empty matcher is kept under every policy, so this test has to precede the switch.
  if (m.empty() || row->MatcherPolicy == HookMatcherPolicy::Any) return {m, true, {}};
  switch (row->MatcherPolicy) {
    case HookMatcherPolicy::Allowed: {
      const auto& allowed = row->AllowedMatchers;
      if (allowed.empty()) return {};
      // Codex gets the values spelled out instead of the star: "*" on PreCompact becomes
      // "manual|auto".
      if (m == "*") return {strutil::Join(allowed, "|"), true, {}};
      return NormalizeMatcherParts(m, [&](const std::string& part) {
        return std::find(allowed.begin(), allowed.end(), part) != allowed.end();
      });
    }
    case HookMatcherPolicy::Tool:
      // A matcher accepted whole keeps its exact spelling, anchors and parentheses included; plain
      // "Bash|Edit" fails here and is judged part by part below.
      if (m == "*" || IsCodexToolMatcher(m)) return {m, true, {}};
      return NormalizeMatcherParts(m, [](const std::string& part) {
        return IsCodexToolMatcher(part);
      });
    case HookMatcherPolicy::Any:
      break;
  }
  return {};
}

// Arguments are searched from the end: "node" with {"C:\kit\guard.js", "--strict"} skips the flag
// and yields "guard.js".
std::string HookHandlerName(std::string_view command, const std::vector<std::string>& args) {
  auto lastElement = [](std::string_view s) {
    std::string t = strutil::ReplaceAll(s, "\\", "/");
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
  };
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    std::string_view a = TrimSpace(*it);
    if (!a.empty() && a.front() != '-') return lastElement(a);
  }
  std::string_view c = TrimSpace(command);
  if (!c.empty()) return lastElement(c);
  return "unknown";
}

std::string DroppedHookGroup::String() const {
  return fmt::format("dropped hook group (event={}, matcher={}, handlers: {}): {}", Event,
                     Quote(Matcher), JoinedOrNone(Handlers), kDroppedReason);
}

// Only an atom spelled exactly "Read" brings the note; otherwise the empty result leaves the
// notice line without a suffix.
std::string NarrowedHookGroup::UnguardedReadNote() const {
  for (const std::string& a : DroppedAtoms)
    if (a == "Read") return std::string(kUnguardedReadNote);
  return "";
}

std::string NarrowedHookGroup::String() const {
  return fmt::format(
      "narrowed hook matcher (event={}, matcher={} -> {}, handlers: {}): dropped matcher "
      "atom(s) [{}] - no equivalent Codex tool matcher; handler(s) still run for the kept matcher "
      "only{}",
      Event, Quote(Matcher), Quote(Kept), JoinedOrNone(Handlers), JoinedOrNone(DroppedAtoms),
      UnguardedReadNote());
}

bool RetainsHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler) {
  const HookEventMapping* row = LookupHookEventMapping(event);
  if (!row || !row->Supported) return false;
  if (handler.Type != "command") return false;
  // A narrowed group still counts as retained, since Keep is true once one alternative survives.
  return NormalizeMatcherForCodexDetailed(event, group.Matcher).Keep;
}

}  // namespace zv::codex
