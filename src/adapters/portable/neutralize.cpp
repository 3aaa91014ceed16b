/*
 * Rewrites kit text in two separate passes. NeutralizeContent splits off the front matter, drops
 * runtime-specific keys there, cuts the body into fenced and unfenced segments and offers
 * candidate tokens to one TokenTransform; WithAdaptationBanner then splits the result again and
 * inserts the note. The transform answers with a phrase or with nullopt, and nullopt leaves the
 * text as it stood, so unknown tokens survive. Lines are cut at "\n" and joined with "\n", which
 * keeps the line structure. Calls share nothing but constant tables and compiled patterns.
 */
#include "adapters/portable/neutralize.h"

#include <re2/re2.h>

#include <map>

#include "base/strutil/strutil.h"

namespace zv::portable {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The white space of the token patterns: space, tab, line feed, form feed,
// carriage return.
std::string_view TrimTokenSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\f\r\v";
  size_t b = s.find_first_not_of(ws);
  // Input of white space alone ends here, so the search from the end below is sure to find a
  // character.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsBlank(std::string_view s) { return TrimTokenSpace(s).empty(); }

// Keys match whole and with case, so "read" is not taken for a tool. "Task" and "Bash" must stay
// in the table: NormalizeToolToken fetches them with at(), which throws on a missing key.
const std::map<std::string_view, std::string_view>& ToolPhrases() {
  static const std::map<std::string_view, std::string_view> table = {
      {"Read", "read a file"},
      {"Edit", "edit a file"},
      {"Write", "write a file"},
      {"MultiEdit", "make multiple edits to a file"},
      {"NotebookEdit", "edit a notebook cell"},
      {"Glob", "find files by pattern"},
      {"Grep", "search file contents"},
      {"LS", "list a directory"},
      {"Bash", "run a shell command"},
      {"BashOutput", "read shell command output"},
      {"KillBash", "stop a shell command"},
      {"KillShell", "stop a shell command"},
      {"PowerShell", "run a shell command"},
      {"WebSearch", "search the web"},
      {"WebFetch", "fetch a web page"},
      {"Agent", "delegate to a subagent"},
      {"Task", "delegate to a subagent"},
      {"TaskCreate", "create a tracked task"},
      {"TaskGet", "read a tracked task"},
      {"TaskUpdate", "update a tracked task"},
      {"TaskList", "list tracked tasks"},
      {"TaskOutput", "read tracked task output"},
      {"TaskStop", "stop a tracked task"},
      {"AskUserQuestion", "ask the user a clarifying question"},
      {"TodoWrite", "track a to-do list"},
      {"ReadMcpResourceTool", "read an MCP resource"},
      {"ListMcpResourcesTool", "list MCP resources"},
      {"SendMessage", "send a message to another agent"},
  };
  return table;
}

bool IsRemovedKey(std::string_view key) {
  return key == "model" || key == "tools" || key == "disallowedTools" || key == "allowed-tools" ||
         key == "disallowed-tools";
}

// A fence may be indented and may carry an info string, as in "  ```yaml". Opening and closing
// lines pass the same test, so the caller has to track which of the two it has met.
bool IsFenceLine(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  std::string_view rest = line.substr(i);
  return strutil::HasPrefix(rest, "```") || strutil::HasPrefix(rest, "~~~");
}

std::vector<std::string> Lines(std::string_view s) { return strutil::Split(s, "\n"); }

// Splits a line into lead, item and trail so that only the item is replaced: "  - Read," gives "
// - ", "Read" and ",". The item is matched lazily, or it would swallow the comma, and it holds no
// white space, so a line such as "int x = 1;" does not match.
const RE2& ToolListItem() {
  static const RE2 re(R"(^(\s*-?\s*)(\S+?)(\s*,?\s*)$)");
  return re;
}

}  // namespace

const std::string_view kAdaptationBanner =
    "> [!NOTE]\n"
    "> This file was exported by Zolvane's best-effort, non-production \"portable\"\n"
    "> target. It was originally written for Claude Code: tool names in\n"
    "> frontmatter and inline code were rewritten to generic capability phrases,\n"
    "> but prose below may still describe Claude-Code-specific behavior \xE2\x80\x94 map it\n"
    "> to your host runtime's equivalents. No named model is prescribed. See\n"
    "> PORTABLE.md at the root of this export for full scope and limitations.\n";

// The closing mark is searched for after the opening one, and its four characters plus one line
// feed are skipped: "---\na: 1\n---\nBody" gives front "a: 1" and body "Body". Further line feeds
// stay in the body.
Frontmatter SplitFrontmatter(std::string_view text) {
  std::string_view rest = text;
  if (strutil::HasPrefix(rest, kBOM)) rest.remove_prefix(kBOM.size());
  if (strutil::HasPrefix(rest, "---\n")) {
    std::string_view after = rest.substr(4);
    size_t close = after.find("\n---");
    if (close != std::string_view::npos) {
      Frontmatter fm;
      fm.found = true;
      fm.front = std::string(after.substr(0, close));
      std::string_view body = after.substr(close + 4);
      if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
      fm.body = std::string(body);
      return fm;
    }
  }
  // Without a closed block the whole input is the body, byte order mark included; with one, the
  // mark is dropped.
  Frontmatter fm;
  fm.body = std::string(text);
  return fm;
}

// The key pattern is anchored at the line start, so an indented key of the same name under a kept
// key is not removed. For "tools:", "  - Read", "name: x" only "name: x" remains.
std::string NeutralizeFrontmatter(std::string_view front) {
  static const RE2 key_re(R"(^([A-Za-z0-9_-]+):)");
  std::vector<std::string> lines = Lines(front);
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size();) {
    std::string key;
    if (RE2::PartialMatch(lines[i], key_re, &key) && IsRemovedKey(key)) {
      ++i;
      // The indented lines belong to the key just dropped; left behind, they would attach to the
      // key before it. An empty line or an unindented one ends the run and is judged by the outer
      // loop.
      while (i < lines.size() && !lines[i].empty() &&
             (lines[i].front() == ' ' || lines[i].front() == '\t'))
        ++i;
      continue;
    }
    kept.push_back(lines[i]);
    ++i;
  }
  return strutil::Join(kept, "\n");
}

// Tries the exact names first, then the call and name patterns, which must cover the whole trimmed
// token: "Bash(git status)" becomes "run a shell command", while "Bash(ls) now" is not recognized.
std::optional<std::string> NormalizeToolToken(std::string_view token) {
  static const RE2 task_call(R"(^Task\([^)]*\)$)");
  static const RE2 bash_call(R"(^Bash\([^)]*\)$)");
  static const RE2 mcp_tool(R"(^mcp__[A-Za-z0-9_-]+__[A-Za-z0-9_-]+$)");
  static const RE2 named_agent(R"(^agent_[a-z0-9-]+$)");
  std::string_view t = TrimTokenSpace(token);
  if (t.empty()) return std::nullopt;
  const auto& tools = ToolPhrases();
  if (auto it = tools.find(t); it != tools.end()) return std::string(it->second);
  re2::StringPiece piece(t.data(), t.size());
  if (RE2::FullMatch(piece, task_call)) return std::string(tools.at("Task"));
  if (RE2::FullMatch(piece, bash_call)) return std::string(tools.at("Bash"));
  if (RE2::FullMatch(piece, mcp_tool)) return std::string("use a project-configured MCP tool");
  if (RE2::FullMatch(piece, named_agent)) return std::string("invoke a named subagent");
  if (t == "codex exec") return std::string("run the coding agent's execution command");
  return std::nullopt;
}

// Ignores case and needs the whole token to be a model name, so a name inside a longer phrase is
// left alone. The numbered form may carry a minor number and dash-separated suffixes.
bool IsBannedModelToken(std::string_view token) {
  static const RE2 model(R"((?i)^(fable|opus|sonnet|haiku|inherit|gpt-\d+(\.\d+)?(-[a-z0-9]+)*)$)");
  std::string_view t = TrimTokenSpace(token);
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), model);
}

std::optional<std::string> CombinedStructuredTransform(std::string_view token) {
  if (auto tool = NormalizeToolToken(token)) return tool;
  if (IsBannedModelToken(token)) return std::string("a configured model tier");
  return std::nullopt;
}

// Cuts the body into runs of whole lines, with the fence lines kept inside the fenced run:
// "a\n```\nRead\n```\nb" gives "a", "```\nRead\n```" and "b". Joining the contents with "\n"
// restores the body, which TransformStructuredBody relies on.
std::vector<BodySegment> SplitFencedSegments(std::string_view body) {
  std::vector<BodySegment> segments;
  std::vector<std::string> gathered;
  bool in_fence = false;
  auto flush = [&](bool fenced) {
    // Two fences in a row, or a fence on the first line, leave nothing gathered; an empty segment
    // here would add a line feed when the parts are joined.
    if (gathered.empty()) return;
    segments.push_back({strutil::Join(gathered, "\n"), fenced});
    gathered.clear();
  };
  for (std::string& line : Lines(body)) {
    // Tested before the line is moved into the run, since its content cannot be relied on
    // afterwards.
    bool fence = IsFenceLine(line);
    if (!in_fence) {
      if (fence) {
        flush(false);
        gathered.push_back(std::move(line));
        in_fence = true;
      } else {
        gathered.push_back(std::move(line));
      }
    } else {
      gathered.push_back(std::move(line));
      if (fence) {
        flush(true);
        in_fence = false;
      }
    }
  }
  // A fence still open at the end of the text keeps its fenced mark, so its lines are not scanned
  // for inline spans.
  flush(in_fence);
  return segments;
}

// Each line that is not blank must have the shape of a list item, and at least one item must be
// known to the transform. "Read" with "foo" is a tool list; "foo" with "bar" is not, and one line
// of code with inner spaces rules the whole block out.
bool IsToolListFence(const std::vector<std::string>& lines, const TokenTransform& transform) {
  bool recognized = false;
  for (const std::string& line : lines) {
    if (IsBlank(line)) continue;
    std::string lead, item, trail;
    if (!RE2::FullMatch(line, ToolListItem(), &lead, &item, &trail)) return false;
    if (!recognized && transform(TrimTokenSpace(item))) recognized = true;
  }
  return recognized;
}

std::string TransformFencedSegment(std::string_view segment, const TokenTransform& transform) {
  std::vector<std::string> lines = Lines(segment);
  // The guard keeps the iterator range below valid: with a single line, begin() + 1 would lie past
  // end() - 1.
  if (lines.size() < 2) return std::string(segment);
  std::vector<std::string> inner(lines.begin() + 1, lines.end() - 1);
  if (!IsToolListFence(inner, transform)) return std::string(segment);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string& line = lines[i];
    if (IsBlank(line)) continue;
    std::string lead, item, trail;
    if (!RE2::FullMatch(line, ToolListItem(), &lead, &item, &trail)) continue;
    // Lead and trail are put back unchanged, so "- Read," becomes "- read a file,". Items the
    // transform does not know stay as they are, even in a recognized list.
    if (auto rep = transform(TrimTokenSpace(item))) line = lead + *rep + trail;
  }
  return strutil::Join(lines, "\n");
}

// A span runs from one backtick to the next on the same line. A known token loses its padding
// inside the span, and an unknown one is copied byte for byte.
std::string TransformInlineCodeSpans(std::string_view text, const TokenTransform& transform) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '`') {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '`' && text[j] != '\n') ++j;
    // An empty pair is no span. For "``Read``" the first backtick is therefore plain text, the
    // span starts at the second, and the result is "``read a file``".
    if (j < text.size() && text[j] == '`' && j > i + 1) {
      std::string_view inner = text.substr(i + 1, j - i - 1);
      if (auto rep = transform(TrimTokenSpace(inner))) {
        out += '`';
        out += *rep;
        out += '`';
      } else {
        out.append(text.substr(i, j - i + 1));
      }
      i = j + 1;
      continue;
    }
    // No span starts at this backtick; it is ordinary text.
    out.push_back(text[i++]);
  }
  return out;
}

std::string TransformStructuredBody(std::string_view body, const TokenTransform& transform) {
  std::vector<std::string> parts;
  for (const BodySegment& seg : SplitFencedSegments(body)) {
    parts.push_back(seg.fenced ? TransformFencedSegment(seg.content, transform)
                               : TransformInlineCodeSpans(seg.content, transform));
  }
  return strutil::Join(parts, "\n");
}

std::string NeutralizeContent(std::string_view text) {
  Frontmatter fm = SplitFrontmatter(text);
  std::string body = TransformStructuredBody(fm.body, CombinedStructuredTransform);
  if (!fm.found) return body;
  // When all keys were dropped, this still yields "---\n\n---\n", which SplitFrontmatter accepts,
  // so the banner goes below the block and not above it.
  return "---\n" + NeutralizeFrontmatter(fm.front) + "\n---\n" + body;
}

// The banner goes below the front matter because that block counts only at the very start of a
// text.
std::string WithAdaptationBanner(std::string_view text) {
  Frontmatter fm = SplitFrontmatter(text);
  if (fm.found) {
    // Leading line feeds are dropped so that exactly one blank line separates the note from the
    // body, however many there were. The view points into fm.body, so fm must outlive it.
    std::string_view body = fm.body;
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    std::string out = "---\n" + fm.front + "\n---\n\n";
    out += kAdaptationBanner;
    out += '\n';
    out += body;
    return out;
  }
  std::string out(kAdaptationBanner);
  out += '\n';
  out += text;
  return out;
}

}  // namespace zv::portable
