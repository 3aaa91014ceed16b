/*
 * Adapts the text of an agent file to Cursor in two separate passes that share no changing state.
 * One pass removes unsupported front-matter keys line by line, without a YAML parser. The other
 * settles the model: a usable override for the agent wins, otherwise the model value in the text
 * is looked up as a tier, where the user's tier overrides come before the built-in table. A bad
 * model value does not stop the work; it comes back as a warning beside the content.
 */
#include "adapters/cursor/agents.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "adapters/agentmodel/models.h"
#include "base/strutil/strutil.h"
#include "install/agentmodel/vocabulary.h"

namespace zv::cursor {
namespace {

using strutil::Quote;

constexpr std::array<std::string_view, 4> kUnsupportedKeys = {
    "tools", "disallowedTools", "allowed-tools", "disallowed-tools"};

// When found is false, front is empty and body holds the whole text, less a byte order mark.
struct Split {
  std::string front, body;
  bool found = false;
};

// Splits at the first "\n---" after the opening line, so "---\na: 1\n---\nText" gives front "a: 1"
// and body "Text". The opening must be exactly "---\n"; a CRLF file counts as having no front
// matter.
Split SplitAgentFrontmatter(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Split s;
  if (text.substr(0, 4) != "---\n") {
    s.body = std::string(text);
    return s;
  }
  std::string_view rest = text.substr(4);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) {
    s.body = std::string(text);
    return s;
  }
  s.front = std::string(rest.substr(0, close));
  std::string_view body = rest.substr(close + 4);
  // Exactly one newline goes with the closing marker; further blank lines belong to the body and
  // survive a rebuild.
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  s.body = std::string(body);
  s.found = true;
  return s;
}

// The key of a line that starts with [A-Za-z0-9_-]+ and ":".
std::string KeyOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) break;
    ++i;
  }
  // The colon must follow the key directly. Indented lines and "- item" lines give an empty key,
  // which matches no unsupported one.
  if (i == 0 || i >= line.size() || line[i] != ':') return "";
  return std::string(line.substr(0, i));
}

bool Unsupported(const std::string& key) {
  for (std::string_view k : kUnsupportedKeys)
    if (key == k) return true;
  return false;
}

// Works as a small state machine over the lines: dropping a key turns skipping on, and the first
// line that is not indented turns it off and is then judged itself. From "tools:\n  - Read\nname:
// x" only "name: x" remains.
std::string DropUnsupportedFrontmatterKeys(const std::string& front) {
  std::vector<std::string> lines = strutil::Split(front, "\n");
  std::vector<std::string> kept;
  bool skipping = false;
  for (const std::string& line : lines) {
    if (skipping && !line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    skipping = false;
    if (Unsupported(KeyOf(line))) {
      skipping = true;
      continue;
    }
    kept.push_back(line);
  }
  return strutil::Join(kept, "\n");
}

// Keys must be lower case, because the lookup lowers its input first. "inherit" maps to itself so
// that it counts as a known tier and passes without a warning.
const std::map<std::string, std::string>& TierTable() {
  static const std::map<std::string, std::string> t = {
      {"opus", "claude-opus-4-8-thinking-high"}, {"sonnet", "claude-sonnet-5-high"},
      {"haiku", "composer-2.5-fast"},            {"fable", "claude-fable-5-high"},
      {"inherit", "inherit"}};
  return t;
}

// The tier route: the front matter's model mapped when it is a tier.
AppliedModel TierRoute(std::string_view content,
                       const std::map<std::string, std::string>& overrides) {
  // Starts as the unchanged content, so each early return below leaves the agent as it was.
  AppliedModel out{std::string(content), "", false};
  std::string value = agentmodel::FrontmatterValue(content, "model");
  if (value.empty()) return out;
  TierModel mapped = CursorModelForTier(value, overrides);
  if (!mapped.Model.empty()) {
    // Compares with the value as written: "inherit" needs no rewrite, while "Opus" is replaced by
    // "claude-opus-4-8-thinking-high".
    if (mapped.Model != value)
      out.Content = agentmodel::SetFrontmatterValueAt(content, "model", mapped.Model, false);
    out.Warning = mapped.Warning;
    out.ConfigWarning = !mapped.Warning.empty();
    return out;
  }
  // Tested only after the tier lookup failed; a value that already has the shape of a Cursor model
  // is kept without a warning.
  if (LooksLikeCursorModelID(value)) return out;
  out.Warning = fmt::format("model {} is not a known kit tier or Cursor model ID; leaving unchanged",
                            Quote(value));
  return out;
}

}  // namespace

std::string StripUnsupportedAgentFrontmatter(std::string_view content) {
  Split s = SplitAgentFrontmatter(content);
  if (!s.found) return std::string(content);
  std::string front = DropUnsupportedFrontmatterKeys(s.front);
  // Returns the input itself rather than a rebuilt copy, since the split has already dropped a
  // byte order mark that the caller's bytes may have.
  if (front == s.front) return std::string(content);
  std::string out = "---\n" + front + "\n---";
  if (!s.body.empty()) out += "\n" + s.body;
  return out;
}

// Trims and lowers the tier, then needs a row in the built-in table before it looks at the
// overrides. An override for a name outside the table therefore has no effect, and the override
// map must use lower-case keys to be found.
TierModel CursorModelForTier(std::string_view tier,
                             const std::map<std::string, std::string>& overrides) {
  std::string t = strutil::ToLower(strutil::TrimSpace(tier));
  auto row = TierTable().find(t);
  if (row == TierTable().end()) return {};
  auto o = overrides.find(t);
  if (o == overrides.end()) return {row->second, ""};
  // A refused override falls back to the built-in model, so Model is still set and the warning
  // names both values.
  if (Error e = agentmodel::ValidateModel("cursor", o->second))
    return {row->second,
            fmt::format("config agent_models.cursor.{} = {} is unusable ({}); using {}", t,
                        Quote(o->second), e.Message(), Quote(row->second))};
  return {std::string(strutil::TrimSpace(o->second)), ""};
}

// Judges by shape alone, with no list of models: "composer-2.5-fast" passes, "sonnet" fails for
// want of a dash or dot, "2.5" for want of a letter, and anything with a slash or inner blank
// fails.
bool LooksLikeCursorModelID(std::string_view value) {
  std::string v(strutil::TrimSpace(value));
  if (v.empty() || v.find(' ') != std::string::npos || v.find('\t') != std::string::npos)
    return false;
  v = strutil::ToLower(v);
  // Needs its own test, as it has neither a dash nor a dot.
  if (v == "inherit") return true;
  if (v.find('/') != std::string::npos) return false;
  bool letter = false;
  for (char c : v)
    if (c >= 'a' && c <= 'z') letter = true;
  return letter && (v.find('-') != std::string::npos || v.find('.') != std::string::npos);
}

AppliedModel ApplyCursorAgentModel(std::string_view content,
                                   const std::map<std::string, std::string>& tier_overrides,
                                   const std::string& agent_key,
                                   const std::string& override_model,
                                   const std::string&) {
  if (override_model.empty()) return TierRoute(content, tier_overrides);
  Error refused = agentmodel::ValidateModel("cursor", override_model);
  if (!refused) {
    std::string model(strutil::TrimSpace(override_model));
    return {agentmodel::SetFrontmatterValueAt(content, "model", model, true, 0), "", false};
  }
  // The refused override is treated as absent: the content comes from the tier route, and the
  // warning says why.
  AppliedModel tier = TierRoute(content, tier_overrides);
  AppliedModel out{tier.Content, "", true};
  out.Warning = fmt::format(
      "config agent_models.cursor.agents.{}.model = {} is unusable ({}); using the tier model",
      agent_key, Quote(override_model), refused.Message());
  // The tier route also complained about the agent's own value. Both messages are joined and the
  // flag is cleared, because the warning is no longer about the configuration alone.
  if (!tier.Warning.empty() && !tier.ConfigWarning) {
    out.Warning += "; " + tier.Warning;
    out.ConfigWarning = false;
  }
  return out;
}

}  // namespace zv::cursor
