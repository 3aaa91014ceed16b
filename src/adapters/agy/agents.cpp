/*
 * Turns a kit's agent files into Antigravity agent files, replacing Claude Code tool grants with
 * Antigravity's own names. WriteAgents drives it: each entry is read, rewritten by
 * SanitizeAgentFrontmatter, and then either written through the policy or reported as blocked with
 * a reason. The front matter is read two ways: as lines, so that what is not rewritten stays as
 * typed, and as parsed YAML, which decides the tool plan. When the two disagree about which tool
 * keys exist, the agent is blocked. The hint in the blocked warning is built from the same tables
 * as the plan.
 */
#include "adapters/agy/agents.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>

#include "adapters/agy/shared.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include <fmt/format.h>
#include "platform/yamlx/tojson.h"
#include "platform/yamlx/yamlx.h"

namespace zv::agy {
namespace {

using strutil::Quote;

// The order matters: PlanAgentTools keeps grants as indexes into this array and emits them in this
// order, whatever order the agent lists them in.
constexpr std::array<std::string_view, 6> kNative = {"read_file",   "edit_file",  "write_file",
                                                     "run_command", "manage_task", "search_web"};
struct Equivalent {
  std::string_view claude;
  std::string_view grant;
};
// Every grant here must also be in kNative, because PlanAgentTools uses the NativeIndex of a grant
// directly as an index into that array.
constexpr Equivalent kEquivalents[] = {{"Read", "read_file"},   {"Edit", "edit_file"},
                                       {"MultiEdit", "edit_file"}, {"Write", "write_file"},
                                       {"Bash", "run_command"}, {"WebSearch", "search_web"}};
struct Companion {
  std::string_view tool;
  std::string_view partner;
};
// These tools add no grant of their own; they count as covered when the partner is requested too.
constexpr Companion kCompanions[] = {{"Glob", "Read"}, {"Grep", "Read"}, {"WebFetch", "WebSearch"}};
constexpr std::string_view kToolKeys[] = {"allowedTools", "disallowedTools", "tools"};
constexpr const char* kDocsURL = "https://antigravity.google/docs/subagents";

size_t NativeIndex(std::string_view n) {
  for (size_t i = 0; i < kNative.size(); ++i)
    if (kNative[i] == n) return i;
  return kNative.size();
}

// Used when the front matter does not parse as YAML, to tell whether it seems to declare tools. It
// matches a key at the start of a line, bare, quoted or after an explicit ? marker, and a key that
// follows an opening brace or a comma, as in a flow mapping.
const RE2& ToolKeyPattern() {
  static const RE2 re(
      "(?m)(^(\\?[ \\t]*)?[\"']?(tools|allowedTools|disallowedTools)[\"']?[ \\t]*(:|$))|"
      "([{,][ \\t]*[\"']?(tools|allowedTools|disallowedTools)[\"']?[ \\t]*:)");
  return re;
}

struct Frontmatter {
  bool found = false;
  std::string bom;
  // Taken from the opening line and then used to find the closer and to split and join the lines,
  // so the front matter keeps its line endings.
  std::string nl;
  std::string fm;
  std::string tail;  // everything after the closing "---"
};

// With LF line ends, an opening line, then name: a, a closing line and Body give a closer index of
// 7, an fm of name: a, and a tail that begins with the line end before Body. An opening line
// without a closer leaves found false, as does a file that starts with anything else.
Frontmatter FindFrontmatter(std::string_view data) {
  Frontmatter f;
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    f.bom = "\xEF\xBB\xBF";
    data.remove_prefix(3);
  }
  if (data.substr(0, 5) == "---\r\n") {
    f.nl = "\r\n";
  } else if (data.substr(0, 4) == "---\n") {
    f.nl = "\n";
  } else {
    return f;
  }
  std::string_view rest = data.substr(3 + f.nl.size());
  long at = FrontmatterCloserIndex(rest, f.nl);
  if (at < 0) return f;
  f.found = true;
  f.fm = std::string(rest.substr(0, static_cast<size_t>(at)));
  f.tail = std::string(rest.substr(static_cast<size_t>(at) + f.nl.size() + 3));
  return f;
}

// The front matter as plain data, merge keys folded in; none when it is not
// a YAML mapping. The parser's error text goes to *why.
std::optional<json::Value> ParseMapping(std::string_view fm, std::string* why) {
  auto doc = yamlx::Parse(fm);
  if (!doc.ok()) {
    *why = doc.error().Message();
    return std::nullopt;
  }
  if (!doc->root || !doc->root->IsMapping()) {
    *why = "frontmatter is not a mapping";
    return std::nullopt;
  }
  auto v = yamlx::ToJSON(*doc->root);
  if (!v.ok()) {
    *why = v.error().Message();
    return std::nullopt;
  }
  json::Value out;
  out.as_object();
  const json::Value* merge = nullptr;
  for (const auto& m : v->as_object()) {
    if (m.first == "<<") {
      merge = &m.second;
      continue;
    }
    out.as_object().Set(m.first, m.second);
  }
  // Merged members only fill gaps: the mapping's own keys are already in out, and an earlier
  // source beats a later one. With a merge list of {tools: Read} and {tools: Bash}, tools becomes
  // Read.
  if (merge != nullptr) {
    std::vector<const json::Value*> sources;
    if (merge->is_object()) sources.push_back(merge);
    for (const auto& e : merge->as_array())
      if (e.is_object()) sources.push_back(&e);
    for (const json::Value* s : sources)
      for (const auto& m : s->as_object())
        if (out.Get(m.first) == nullptr) out.as_object().Set(m.first, m.second);
  }
  return out;
}

// Bash(git add, git commit), Read gives two pieces, because the first comma is inside parentheses.
// An unmatched closing parenthesis does not take the depth below zero. Pieces keep their blanks,
// and an empty string gives one empty piece; ToolGrants trims and drops those.
std::vector<std::string> SplitOutsideParens(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

// nullopt means the value has the wrong type, which includes a list with a single non-string
// element. A null value, as in a bare tools key, gives an empty list, which PlanAgentTools then
// blocks for having no grants. Commas split a string value but not the elements of a list.
std::optional<std::vector<std::string>> ToolGrants(const json::Value& v) {
  std::vector<std::string> raw;
  if (v.is_null()) return raw;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (!e.is_string()) return std::nullopt;
      raw.push_back(e.as_string());
    }
  } else if (v.is_string()) {
    raw = SplitOutsideParens(v.as_string());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    std::string t(strutil::TrimSpace(r));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string AgentToolPlan::FrontmatterLine() const {
  return "tools: [" + strutil::Join(grants, ", ") + "]";
}

// Returns the position of the line end before the closing ---, so the text up to it is the front
// matter without its last line end. Only blanks may follow the three dashes: in a line of four,
// the fourth makes the match fail and the search goes on. -1 means there is no closer.
long FrontmatterCloserIndex(std::string_view text, std::string_view nl) {
  const std::string needle = std::string(nl) + "---";
  size_t from = 0;
  while (true) {
    size_t hit = text.find(needle, from);
    if (hit == std::string_view::npos) return -1;
    size_t after = hit + needle.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after == text.size() || text.substr(after, nl.size()) == nl)
      return static_cast<long>(hit);
    from = hit + needle.size();
  }
}

// Expects a line without leading blanks. A quoted key ends at its matching quote and needs a colon
// after it; a bare key is what stands before the first colon. An empty result means no key was
// found.
std::string TopLevelKey(std::string_view line) {
  if (line.empty()) return "";
  if (line[0] == '"' || line[0] == '\'') {
    size_t close = line.find(line[0], 1);
    if (close == std::string_view::npos) return "";
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == ':') return std::string(line.substr(1, close - 1));
    return "";
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  return std::string(strutil::TrimSpace(line.substr(0, colon)));
}

// There are three outcomes: without a tool key the plan has neither allowlist nor reason, a
// blockReason means the agent must not be written, and otherwise grants holds the allowlist and
// unmapped the names that were lost. For Read, Grep, Bash(git:*), Task the grants are read_file,
// and unmapped holds Bash(git:*) and Task.
AgentToolPlan PlanAgentTools(const json::Value& m) {
  AgentToolPlan p;
  // Tested first, so a denylist blocks the agent even when a usable allowlist stands next to it.
  if (m.Get("disallowedTools") != nullptr) {
    p.blockReason = "its disallowedTools denylist cannot be expressed as an Antigravity tools "
                    "allowlist";
    return p;
  }
  const json::Value* tools = m.Get("tools");
  const json::Value* allowed = m.Get("allowedTools");
  if (tools != nullptr && allowed != nullptr) {
    p.blockReason = "it declares both tools and allowedTools, so its intended allowlist is "
                    "ambiguous";
    return p;
  }
  if (tools == nullptr && allowed == nullptr) return p;
  auto names = ToolGrants(tools != nullptr ? *tools : *allowed);
  if (!names) {
    p.blockReason = "its tools value is neither a string nor a list of strings";
    return p;
  }
  p.hasAllowlist = true;
  std::set<std::string> requested(names->begin(), names->end());
  // A set of indexes removes duplicates and sorts: Bash, Edit, MultiEdit leaves 1 and 3, which
  // become edit_file and run_command.
  std::set<size_t> granted;
  std::set<std::string> unmapped;
  for (const std::string& n : *names) {
    // A name with an argument pattern is not mapped: turning Bash(git:*) into run_command would
    // grant more than the agent asked for.
    if (n.find('(') != std::string::npos || n.find(')') != std::string::npos) {
      unmapped.insert(n);
      continue;
    }
    if (size_t i = NativeIndex(n); i < kNative.size()) {
      granted.insert(i);
      continue;
    }
    const Companion* comp = nullptr;
    for (const Companion& c : kCompanions)
      if (c.tool == n) comp = &c;
    if (comp != nullptr) {
      // Glob next to Read needs nothing more, while Glob alone is unmapped. The partner is looked
      // up by its Claude name, so read_file in the list does not cover Glob.
      if (requested.count(std::string(comp->partner)) == 0) unmapped.insert(n);
      continue;
    }
    bool mapped = false;
    for (const Equivalent& e : kEquivalents) {
      if (e.claude == n) {
        granted.insert(NativeIndex(e.grant));
        mapped = true;
      }
    }
    if (!mapped) unmapped.insert(n);
  }
  for (size_t i : granted) p.grants.emplace_back(kNative[i]);
  p.unmapped.assign(unmapped.begin(), unmapped.end());
  // An empty list of names also ends here, so an empty allowlist is blocked and not emitted.
  if (p.grants.empty()) p.blockReason = "none of its tools grants has an Antigravity equivalent";
  return p;
}

// met holds the tool keys that the line scan has taken out of the text. They are compared with the
// keys the YAML parser sees, and the mapping is planned only when both agree.
AgentToolPlan PlanAgentToolsFromFrontmatter(std::string_view fm,
                                            const std::set<std::string>& met) {
  std::string why;
  auto m = ParseMapping(fm, &why);
  if (!m) {
    AgentToolPlan p;
    // Invalid YAML with no sign of a tool key passes as an agent without an allowlist. With such a
    // sign, the intended tools cannot be known and the agent is blocked.
    if (met.empty() && !RE2::PartialMatch(re2::StringPiece(fm.data(), fm.size()), ToolKeyPattern()))
      return p;
    p.blockReason = "its frontmatter declares tools but is not valid YAML (" + why + ")";
    return p;
  }
  std::vector<std::string> differ;
  for (std::string_view k : kToolKeys) {
    // A key merged through << is present but not seen, so its grants would stay in the text
    // untranslated. A key-like line inside a multi-line quoted value is seen but not present, so
    // the scan has cut a piece out of that value.
    const bool present = m->Get(k) != nullptr;
    const bool seen = met.count(std::string(k)) != 0;
    if (present != seen) differ.emplace_back(k);
  }
  if (!differ.empty()) {
    AgentToolPlan p;
    p.blockReason = "its frontmatter has " + strutil::Join(differ, ", ") +
                    " in a form Zolvane cannot rewrite safely (a quoted, merged, explicit or "
                    "multi-line key, or a key-like line inside another value); write each tool "
                    "key as a plain top-level key";
    return p;
  }
  json::Value tools;
  tools.as_object();
  for (std::string_view k : kToolKeys)
    if (const json::Value* v = m->Get(k)) tools.as_object().Set(std::string(k), *v);
  return PlanAgentTools(tools);
}

// Works on lines, not on the parsed mapping, so the order, comments and quoting of kept lines
// survive. Without front matter the text comes back unchanged. The caller must check
// plan.blockReason before using text: for a blocked plan, the tool keys the scan met are already
// gone and nothing replaces them.
SanitizedAgent SanitizeAgentFrontmatter(std::string_view data) {
  SanitizedAgent out;
  Frontmatter f = FindFrontmatter(data);
  if (!f.found) {
    out.text = std::string(data);
    return out;
  }
  std::vector<std::string> lines;
  {
    size_t start = 0;
    while (true) {
      size_t at = f.fm.find(f.nl, start);
      if (at == std::string::npos) {
        lines.push_back(f.fm.substr(start));
        break;
      }
      lines.push_back(f.fm.substr(start, at - start));
      start = at + f.nl.size();
    }
  }
  std::vector<std::string> kept;
  std::set<std::string> met;
  bool subagent = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    const std::string trimmed(strutil::TrimSpace(raw));
    // Such a line is not read as a top-level key and stays as it is. The empty test must come
    // first, as it guards raw[0].
    if (trimmed.empty() || raw[0] == ' ' || raw[0] == '\t') {
      kept.push_back(raw);
      continue;
    }
    const std::string key = TopLevelKey(trimmed);
    if (key == "subagent") {
      subagent = true;
      kept.push_back(raw);
      continue;
    }
    if (key == "tools" || key == "allowedTools" || key == "disallowedTools") {
      met.insert(key);
      // Drops the value lines of a tool key too. YAML allows list items at the same indentation as
      // their key, so a line starting with a dash counts as part of the value even without
      // indentation.
      while (i + 1 < lines.size()) {
        const std::string& next = lines[i + 1];
        const std::string nt(strutil::TrimSpace(next));
        const bool cont = (!next.empty() && (next[0] == ' ' || next[0] == '\t')) ||
                          (!nt.empty() && nt[0] == '-');
        if (!cont || nt.empty()) break;
        ++i;
      }
      continue;
    }
    // The value is compared without quotes and in lower case, but the line is kept as typed:
    // "Flash" in quotes stays, while opus loses its line.
    if (key == "model") {
      std::string v = trimmed.substr(trimmed.find(':') + 1);
      v = std::string(strutil::TrimSpace(v));
      while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.pop_back();
      v = Lower(v);
      if (v == "pro" || v == "flash" || v == "inherit") kept.push_back(raw);
      continue;
    }
    kept.push_back(raw);
  }
  // An existing subagent key is kept with whatever value it has; the line is added only when there
  // is none.
  if (!subagent) kept.push_back("subagent: true");
  // Planned from the original front matter, since the kept lines no longer contain the tool keys.
  out.plan = PlanAgentToolsFromFrontmatter(f.fm, met);
  if (out.plan.hasAllowlist && out.plan.blockReason.empty())
    kept.push_back(out.plan.FrontmatterLine());
  out.text = f.bom + "---" + f.nl + strutil::Join(kept, f.nl) + f.nl + "---" + f.tail;
  return out;
}

std::string JoinWithAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return strutil::Join(head, ", ") + " and " + items.back();
}

// Built from the mapping tables, so it follows changes to them. Sorting by native index and then
// by name gives: Read, Edit, MultiEdit, Write, Bash, WebSearch; Glob and Grep need Read, WebFetch
// needs WebSearch.
std::string MappableToolsHint() {
  std::vector<std::pair<size_t, std::string>> order;
  for (const Equivalent& e : kEquivalents)
    order.emplace_back(NativeIndex(e.grant), std::string(e.claude));
  std::sort(order.begin(), order.end());
  std::vector<std::string> names, phrases;
  for (const auto& [_, n] : order) {
    names.push_back(n);
    std::vector<std::string> comps;
    for (const Companion& c : kCompanions)
      if (c.partner == n) comps.emplace_back(c.tool);
    if (comps.empty()) continue;
    std::sort(comps.begin(), comps.end());
    phrases.push_back(fmt::format("{} {} {}", JoinWithAnd(comps),
                                  comps.size() >= 2 ? "need" : "needs", n));
  }
  std::string hint = strutil::Join(names, ", ");
  if (!phrases.empty()) hint += "; " + strutil::Join(phrases, ", ");
  return hint;
}

// Front matter that does not parse returns false, since nothing is known about its description.
// Missing front matter, a value that is not a string and a blank value return true.
bool AgentLacksDescription(std::string_view data) {
  Frontmatter f = FindFrontmatter(data);
  if (!f.found) return true;
  std::string why;
  auto m = ParseMapping(f.fm, &why);
  if (!m) return false;
  const json::Value* d = m->Get("description");
  return d == nullptr || !d->is_string() || strutil::TrimSpace(d->as_string()).empty();
}

// The marker makes this repeatable: a text that already contains it is returned as it is, without
// a second hint.
std::string EnsureModelHint(std::string_view text, const std::string& name) {
  if (text.find("Zolvane agy:") != std::string_view::npos) return std::string(text);
  return std::string(text) +
         fmt::format("\n\n<!-- Zolvane agy: Antigravity custom agents support frontmatter "
                     "'model: inherit|flash|pro'. Launch: agy --agent {} (models: agy models; "
                     "see AGY-MODEL-ROUTING.md, {}). -->\n",
                     name, kDocsURL);
}

std::string BlockedAgentWarning(const std::string& name, const std::string& reason) {
  return fmt::format("agy: agent {} not written: {}; edit its tools frontmatter to an allowlist "
                     "of Antigravity-mappable tools ({}) to project it",
                     Quote(name), reason, MappableToolsHint());
}

// Each group of agents becomes one line, and an empty group adds none.
std::vector<std::string> AgentToolWarnings(const std::vector<std::string>& dropped,
                                           const std::vector<std::string>& no_allowlist) {
  std::vector<std::string> out;
  if (!dropped.empty())
    out.push_back("agy: tool grants with no Antigravity equivalent were dropped, so these agents "
                  "run with fewer tools than on Claude Code: " +
                  strutil::Join(dropped, "; "));
  if (!no_allowlist.empty())
    out.push_back("agy: these agents declare no tools allowlist and get Antigravity's read-only "
                  "default tool set: " +
                  strutil::Join(no_allowlist, ", "));
  return out;
}

std::vector<std::string> MissingDescriptionWarning(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return {"agy: these agents have no frontmatter description, and Antigravity's loader skips "
          "such an agent; add a description to load them: " +
          strutil::Join(names, ", ")};
}

// blocked is filled for the caller: it maps the cleaned destination path of an agent refused here
// to its name. An error ends the run at once and drops the collected result; writes already made
// through the policy are not undone here.
Result<AgentsResult> WriteAgents(const ctx::Context& ctx, const std::string& root,
                                 const std::string& agents, NativeWritePolicy& policy,
                                 std::map<std::string, std::string>& blocked,
                                 const framework::EmitRequest& req,
                                 const std::vector<portablelayout::EntryItem>& entries) {
  AgentsResult res;
  std::vector<std::string> blocked_lines, dropped, no_allowlist, no_description;
  for (const portablelayout::EntryItem& e : entries) {
    const std::string name = portablelayout::EntryDisplayName(e.name, e.path);
    if (Disabled(req, "agents", name)) continue;
    auto data = portablelayout::ReadFromChain(ctx, req.Kit->Name, e.path, req);
    if (!data.ok())
      return Errorf("agy emitter: read agent {}: {}", Quote(e.path), data.error());
    // Checked before the block test, so one agent can appear in both warnings.
    if (AgentLacksDescription(*data)) no_description.push_back(name);
    SanitizedAgent s = SanitizeAgentFrontmatter(*data);
    // A bad destination does not stop a blocked agent, which then just gets no entry in blocked;
    // for an agent that is to be written, it ends the run.
    auto dest = SafeJoin(agents, name + "/agent.md");
    if (!s.plan.blockReason.empty()) {
      blocked_lines.push_back(BlockedAgentWarning(name, s.plan.blockReason));
      if (dest.ok()) blocked[pathx::Clean(*dest)] = name;
      continue;
    }
    if (!s.plan.hasAllowlist) {
      no_allowlist.push_back(name);
    } else if (!s.plan.unmapped.empty()) {
      // The agent is still written with the grants that did map; the warning names what it lost.
      dropped.push_back(name + " (" + strutil::Join(s.plan.unmapped, ", ") + ")");
    }
    const std::string text = EnsureModelHint(s.text, name);
    if (!dest.ok()) return Errorf("agy emitter: agent entry {}", dest.error());
    auto w = policy.Write(root, *dest, e.path, text);
    if (!w.ok()) return w.error();
    // The policy reports ownership and writing separately, so the owned list and the written count
    // can differ.
    if (w->owned) res.owned.push_back(*dest);
    if (w->written) ++res.written;
  }
  // Blocked agents come first, then dropped grants, missing allowlists and missing descriptions,
  // with the summary last.
  res.warnings = blocked_lines;
  for (std::string& l : AgentToolWarnings(dropped, no_allowlist)) res.warnings.push_back(l);
  for (std::string& l : MissingDescriptionWarning(no_description)) res.warnings.push_back(l);
  if (res.written > 0)
    res.warnings.push_back(fmt::format("agy: wrote {} agent(s); start one with agy --agent "
                                       "<name> and pick a model from agy models (see "
                                       "AGY-MODEL-ROUTING.md)",
                                       res.written));
  return res;
}

}  // namespace zv::agy
