/*
 * Turns a kit's skills, agents and commands into the text and relative paths OpenCode reads, then
 * hands them to grouped writes under a write policy. Most of the work is front matter: one
 * splitter cuts a file into break style, header lines and remainder, and the projections filter,
 * rename or add lines on top of it. Skills are planned completely before a write is queued, while
 * agents and commands are read, projected and queued entry by entry. An agent's tool list does not
 * survive as such; it is translated into a permission block. Sidecar copies take the same grouped
 * route without projection.
 */
#include "adapters/opencode/entries.h"

#include <algorithm>

#include "adapters/framework/skilltext.h"
#include "adapters/opencode/writepolicy.h"
#include "adapters/writefamily/driver.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"

namespace zv::opencode {
namespace {

using strutil::Quote;

// Three bytes long; it has to be skipped before looking for the opening "---", and its length
// counts in offsets into the original content.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Shared by two jobs: reading front-matter keys and sanitizing MCP tool names. Widening the set
// changes both. The ranges are plain ASCII, so the locale plays no part.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The key of a front-matter line: ^([A-Za-z0-9_-]+):, else "".
std::string LineKey(std::string_view line) {
  // An indented line stops at once with i == 0, and "- Read" stops at the space after the dash, so
  // nested lines and list items yield no key. "model: x" gives "model".
  size_t i = 0;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ':') return {};
  return std::string(line.substr(0, i));
}

// Returns at least one element: an empty input gives one empty string. The separator must not be
// empty, since find would then match at the same offset forever; callers pass a detected line
// break or a comma.
std::vector<std::string> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t n = s.find(sep, at);
    if (n == std::string_view::npos) {
      out.emplace_back(s.substr(at));
      return out;
    }
    out.emplace_back(s.substr(at, n - at));
    at = n + sep.size();
  }
}

// The parts of a file with front matter: optional BOM, the line break of
// the opening line, the front matter, and what follows the closing "---".
struct Frontmatter {
  // Test this first: bom and lb may already be set when no closing "---" was found.
  bool found = false;
  bool bom = false;
  std::string lb;
  // front and rest are views into the content passed in, so that buffer must outlive this struct.
  std::string_view front;
  std::string_view rest;
};

// The break after the opening "---" decides which break is used from there on, so a CRLF file is
// searched and later split by CRLF only. Front excludes the break before the closing dashes, and
// rest starts directly behind them, with its own leading break. For "---\na: 1\n---\nHi", front is
// "a: 1" and rest is "\nHi".
Frontmatter SplitFrontmatter(std::string_view content) {
  Frontmatter f;
  std::string_view s = content;
  if (strutil::HasPrefix(s, kBOM)) {
    f.bom = true;
    s.remove_prefix(kBOM.size());
  }
  if (strutil::HasPrefix(s, "---\r\n")) {
    f.lb = "\r\n";
  } else if (strutil::HasPrefix(s, "---\n")) {
    f.lb = "\n";
  } else {
    return f;
  }
  std::string_view body = s.substr(3 + f.lb.size());
  size_t close = body.find(f.lb + "---");
  if (close == std::string_view::npos) return f;
  f.found = true;
  f.front = body.substr(0, close);
  f.rest = body.substr(close + f.lb.size() + 3);
  return f;
}

// Strips quotes of either kind from both ends without pairing them, so \"Read\" and 'Read' both
// come out as Read.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

// A Claude Code tool name (lower case) to the OpenCode permission that
// governs that tool.
const std::map<std::string, std::string>& ToolPermissions() {
  // Several tools share one permission: Write, MultiEdit and NotebookEdit all lead to "edit".
  // Lookups must lower-case the name first, because the keys are stored that way.
  static const std::map<std::string, std::string> t = {
      {"read", "read"},          {"glob", "glob"},           {"ls", "list"},
      {"grep", "grep"},          {"edit", "edit"},           {"multiedit", "edit"},
      {"write", "edit"},         {"notebookedit", "edit"},   {"bash", "bash"},
      {"powershell", "bash"},    {"bashoutput", "bash"},     {"killbash", "bash"},
      {"killshell", "bash"},     {"webfetch", "webfetch"},   {"websearch", "websearch"},
      {"task", "task"},          {"agent", "task"},          {"skill", "skill"},
      {"todowrite", "todowrite"},
  };
  return t;
}

// The permissions a tool list can grant, in the order they are written.
const std::vector<std::string>& PermissionOrder() {
  // A permission has to be listed here to be written at all, so a new value in ToolPermissions
  // needs an entry here too.
  static const std::vector<std::string> order = {"read",     "glob",      "list", "grep",
                                                 "edit",     "bash",      "webfetch",
                                                 "websearch", "task",     "skill", "todowrite"};
  return order;
}

// OpenCode names a server's tool <server>_<tool>, each part with every
// character outside letters, digits, "_" and "-" made "_".
std::string OpenCodeToolPart(std::string_view s) {
  // Works byte by byte, so "my.srv" becomes "my_srv" and a two-byte UTF-8 letter becomes two
  // underscores.
  std::string out(s);
  for (char& c : out)
    if (!IsKeyChar(c)) c = '_';
  return out;
}

// The OpenCode permission key a Claude Code MCP tool name grants:
// mcp__<server>__<tool> is <server>_<tool>; mcp__<server> and
// mcp__<server>__* are every tool of that server. "" for anything else.
std::string McpPermissionKey(std::string_view name) {
  if (!strutil::HasPrefix(name, "mcp__")) return {};
  name.remove_prefix(5);
  // The first "__" after the prefix ends the server name. "mcp__my.srv__get" splits into "my.srv"
  // and "get" and gives "my_srv_get"; "mcp__db" has no separator, so the tool is "*" and the
  // result "db_*".
  const size_t sep = name.find("__");
  const std::string_view server = name.substr(0, sep);
  const std::string_view tool = sep == std::string_view::npos ? "*" : name.substr(sep + 2);
  if (server.empty() || tool.empty()) return {};
  return OpenCodeToolPart(server) + "_" + (tool == "*" ? "*" : OpenCodeToolPart(tool));
}

// The whole plan is built before the first write is added, so an unsafe name or an unreadable
// export in any entry stops the skills with nothing queued.
Error EmitSkills(const ctx::Context& ctx, const std::string& base, const std::string& nativeRoot,
                 const std::vector<writefamily::ExportEntry>& entries,
                 const framework::EmitRequest& req, writefamily::WritePolicy& wp) {
  auto planned = PlanNativeSkills(ctx, entries, req, nativeRoot);
  if (!planned.ok()) return planned.error();
  std::vector<writefamily::OwnedWrite> all;
  all.reserve(planned->size());
  for (framework::PlannedSkillFile& f : *planned)
    all.push_back(writefamily::OwnedWrite{base, nativeRoot, NativeSkillRel(f.Alias, f.Path),
                                          "skill", writefamily::kClassNative, std::move(f.Data),
                                          framework::InstalledKitFileMode(f.Executable)});
  writefamily::GroupedWrites writes(ctx, wp, OpenCodeWriteSteps());
  if (Error e = writes.AddAll(std::move(all))) return e;
  return writes.Flush();
}

}  // namespace

// The result uses forward slashes on any platform, as in "skills/review/SKILL.md".
std::string NativeSkillRel(std::string_view skill, std::string_view path) {
  return strutil::ReplaceAll(pathx::Join({"skills", skill, path}), "\\", "/");
}

std::string EnsureMarkdownName(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  // The dot counts only behind the last separator, so "a.md/b" becomes "a.md/b.md". The extension
  // is compared in lower case, which leaves "Notes.MD" as it is.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep) &&
      strutil::ToLower(name.substr(dot)) == ".md")
    return std::string(name);
  return std::string(name) + ".md";
}

// Inserts the name as the first header line and copies the other bytes untouched. Content without
// complete front matter, or with an unindented "name:" line, comes back unchanged.
std::string EnsureOpenCodeFrontmatterName(std::string_view content, std::string_view name) {
  Frontmatter f = SplitFrontmatter(content);
  if (!f.found) return std::string(content);
  for (const std::string& line : SplitOn(f.front, f.lb))
    if (strutil::HasPrefix(line, "name:")) return std::string(content);
  // Offset just behind the opening line: with a BOM and CRLF it is 3 + 3 + 2 = 8.
  const size_t open = (f.bom ? kBOM.size() : 0) + 3 + f.lb.size();
  std::string out(content.substr(0, open));
  out += "name: " + std::string(name) + f.lb;
  out.append(content.substr(open));
  return out;
}

Result<std::string> ProjectOpenCodeSkillFrontmatter(std::string_view entryName,
                                                    std::string_view content) {
  // Falls back to the entry's own name when the canonical form is empty, so the header still gets
  // a name.
  std::string n = framework::CanonicalSkillName(entryName);
  if (n.empty()) n = std::string(entryName);
  if (strutil::HasPrefix(strutil::TrimSpace(content), "---")) {
    return framework::ProjectCanonicalSkillFrontmatter(EnsureOpenCodeFrontmatterName(content, n));
  }
  // Without a header one is made up from the name alone: "review" gets the description "review
  // skill", followed by a blank line and the trimmed body.
  return "---\nname: " + n + "\ndescription: " + n + " skill\n---\n\n" +
         std::string(strutil::TrimSpace(content));
}

// Filters the header line by line, then adds the required key and the extra lines at its end. The
// body behind the closing dashes is copied as it stands, and BOM and break style are kept. Keys
// are checked against allowed under their old names, before renaming.
std::string ProjectFrontmatter(std::string_view content, const std::set<std::string>& allowed,
                               const std::map<std::string, std::string>& renames,
                               std::string_view requiredKey, std::string_view requiredValue,
                               const ExtraLinesFn& extra) {
  Frontmatter f = SplitFrontmatter(content);
  if (!f.found) return std::string(content);
  const std::vector<std::string> lines = SplitOn(f.front, f.lb);
  std::vector<std::string> kept;
  // Set while the value of a removed key may still run on over following lines, so that a block
  // list under "tools:" goes away together with its key.
  bool dropping = false;
  for (const std::string& line : lines) {
    if (dropping) {
      bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t' ||
                                            strutil::HasPrefix(line, "- "));
      if (continuation) continue;
      dropping = false;
    }
    const std::string key = LineKey(line);
    // Lines without a key, such as comments or the indented value of a kept key, pass through.
    if (key.empty()) {
      kept.push_back(line);
      continue;
    }
    if (allowed.count(key) == 0) {
      dropping = true;
      continue;
    }
    auto rn = renames.find(key);
    // Only the key is replaced; the colon and value stay. With disabled renamed to disable,
    // "disabled: true" becomes "disable: true".
    kept.push_back(rn == renames.end() ? line : rn->second + line.substr(key.size()));
  }
  if (!requiredKey.empty()) {
    bool has = false;
    // Looks at the kept lines, after renaming, so a value the file already sets wins over
    // requiredValue.
    for (const std::string& l : kept) has = has || LineKey(l) == requiredKey;
    if (!has) kept.push_back(std::string(requiredKey) + ": " + std::string(requiredValue));
  }
  if (extra) {
    // The callback receives the original lines, not the kept ones; that is how
    // AgentPermissionLines can still read a "tools" key that was just filtered out.
    for (std::string& l : extra(lines)) kept.push_back(std::move(l));
  }
  const std::string joined = strutil::Join(kept, f.lb);
  // Nothing changed, so the original bytes are returned rather than rebuilt.
  if (joined == f.front) return std::string(content);
  std::string out = f.bom ? std::string(kBOM) : std::string();
  out += "---" + f.lb + joined + f.lb + "---";
  out.append(f.rest);
  return out;
}

// The flag tells whether a "tools" line exists, so a caller can tell a missing key from a list
// that names nothing. Both the inline form and the block form below the key are read.
std::pair<std::vector<std::string>, bool> FrontmatterToolList(
    const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  size_t at = 0;
  for (; at < lines.size(); ++at)
    if (LineKey(lines[at]) == "tools") break;
  if (at == lines.size()) return {names, false};
  // 6 is the length of "tools:".
  std::string_view v = strutil::TrimSpace(std::string_view(lines[at]).substr(6));
  if (strutil::HasPrefix(v, "[")) v.remove_prefix(1);
  if (strutil::HasSuffix(v, "]")) v.remove_suffix(1);
  if (!v.empty()) {
    // Inline form: [Read, "Grep"] has lost its brackets by now and yields Read and Grep; empty
    // parts, as from a trailing comma, are skipped.
    for (const std::string& part : SplitOn(v, ",")) {
      std::string name = TrimQuotes(strutil::TrimSpace(part));
      if (!name.empty()) names.push_back(std::move(name));
    }
    return {names, true};
  }
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::string_view t = strutil::TrimSpace(l);
    // The block ends at an empty line or at the next unindented line that is no list item, which
    // is normally the next key.
    if (l.empty() || !(l[0] == ' ' || l[0] == '\t' || strutil::HasPrefix(t, "-"))) break;
    if (strutil::HasPrefix(t, "-")) t.remove_prefix(1);
    std::string name = TrimQuotes(strutil::TrimSpace(t));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return {names, true};
}

// Builds the header lines that replace a tool list. "Read, Write, mcp__db__query" gives "*": deny,
// then read: allow, edit: allow and "db_query": allow, then the two ask rules. Without a "tools"
// line nothing is added.
std::vector<std::string> AgentPermissionLines(const std::vector<std::string>& lines) {
  auto [tools, found] = FrontmatterToolList(lines);
  if (!found || tools.empty()) return {};
  // A set, because several tools can map to one permission, which must appear once as a key of the
  // map.
  std::set<std::string> granted;
  std::vector<std::string> mcp;  // in the list's order, once each
  for (const std::string& t : tools) {
    std::string name = std::string(strutil::TrimSpace(t));
    size_t paren = name.find('(');
    // Lookup needs the bare tool name, so "Bash(git:*)" is cut to "Bash".
    if (paren != std::string::npos) name.erase(paren);
    name = std::string(strutil::TrimSpace(name));
    // Tried before the built-in table and before lower-casing, so the server and tool names keep
    // their case.
    if (std::string key = McpPermissionKey(name); !key.empty()) {
      if (std::find(mcp.begin(), mcp.end(), key) == mcp.end()) mcp.push_back(std::move(key));
      continue;
    }
    auto it = ToolPermissions().find(strutil::ToLower(name));
    // A name missing from the table grants nothing and stays under the "*" denial.
    if (it != ToolPermissions().end()) granted.insert(it->second);
  }
  // OpenCode applies the last rule of the map that matches a tool, so a
  // "*" rule first denies every tool the list does not name: the MCP tools
  // of the kit's and the user's servers too, which a list of built-in
  // permissions alone would leave open.
  std::vector<std::string> out = {"permission:", "  \"*\": deny"};
  // Walks the fixed order instead of the list's, so reordering a kit's tools does not change the
  // output.
  for (const std::string& p : PermissionOrder())
    if (granted.count(p) != 0) out.push_back("  " + p + ": allow");
  for (const std::string& key : mcp) out.push_back("  \"" + key + "\": allow");
  // The "*" rule also covers the checks OpenCode makes beside the tools:
  // they go back to asking, as they do for an agent without a list, so a
  // granted Read still reaches a file outside the project once allowed.
  out.push_back("  external_directory: ask");
  out.push_back("  doom_loop: ask");
  return out;
}

// Returns the first "model" value without quotes. A missing header, a missing key and "inherit"
// all give an empty string, which the caller takes as no model to warn about.
std::string AgentModel(std::string_view content) {
  const Frontmatter f = SplitFrontmatter(content);
  if (!f.found) return {};
  for (const std::string& line : SplitOn(f.front, f.lb)) {
    if (LineKey(line) != "model") continue;
    // 6 is the length of "model:".
    std::string v = TrimQuotes(strutil::TrimSpace(std::string_view(line).substr(6)));
    if (v == "inherit") return {};
    return v;
  }
  return {};
}

// "tools" and "model" are not in the allowed set, so both are dropped; the tools return as
// permission lines through the callback. A mode set by the file is kept, otherwise it becomes
// subagent.
std::string ProjectOpenCodeAgent(std::string_view content, int majorVersion) {
  std::string_view s = content;
  if (strutil::HasPrefix(s, kBOM)) s.remove_prefix(kBOM.size());
  if (strutil::HasPrefix(s, "---\n") || strutil::HasPrefix(s, "---\r\n")) {
    static const std::set<std::string> allowed = {"description", "mode", "hidden", "steps",
                                                  "disabled"};
    std::map<std::string, std::string> renames;
    // The allowed set holds the newer spelling; major version 1 and below get "disable" instead.
    if (majorVersion <= 1) renames["disabled"] = "disable";
    return ProjectFrontmatter(content, allowed, renames, "mode", "subagent",
                              AgentPermissionLines);
  }
  // Uses s, not content, so no BOM ends up between the new header and the body.
  return "---\nmode: subagent\n---\n\n" + std::string(s);
}

// Needs no key and adds no lines, so a command without front matter is returned unchanged. For
// major version 1 and below, "subagent" is written as "subtask".
std::string ProjectOpenCodeCommand(std::string_view content, int majorVersion) {
  static const std::set<std::string> allowed = {"description", "agent", "subagent"};
  std::map<std::string, std::string> renames;
  if (majorVersion <= 1) renames["subagent"] = "subtask";
  return ProjectFrontmatter(content, allowed, renames, "", "", nullptr);
}

Result<std::vector<framework::PlannedSkillFile>> PlanNativeSkills(
    const ctx::Context& ctx, const std::vector<writefamily::ExportEntry>& entries,
    const framework::EmitRequest& req, const std::string& native_root) {
  const writefamily::Member m = OpenCodeMember();
  const std::string kit = req.Kit ? req.Kit->Name : std::string();
  std::vector<framework::PlannedSkillFile> out;
  // A project's skills name their helpers relative to their own folders,
  // the configuration root's by absolute path.
  framework::SkillTextPlace place = framework::SkillTextPlaceFor(
      "opencode", req.Global ? std::string() : pathx::Dir(pathx::Clean(native_root)), native_root,
      pathx::Join({native_root, "skills"}));
  // A separate first pass: the folder map must be complete before any text is rewritten, so that
  // one skill's text can name a skill listed after it. Both the installed name and the source
  // folder's name lead to the installed name, and emplace keeps the earlier mapping on a clash.
  for (const writefamily::ExportEntry& e : entries) {
    const std::string name = writefamily::EntryName(m, e.name, e.path);
    std::string folder = e.path;
    // The trailing slash is removed before the path's last part is taken as the folder name.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    place.folders.emplace(name, name);
    place.folders.emplace(pathx::Base(folder), name);
  }
  for (const writefamily::ExportEntry& e : entries) {
    const std::string name = writefamily::EntryName(m, e.name, e.path);
    if (!writefamily::SafeLeafName(name))
      return Error::New("opencode emitter: unsafe skills name " + Quote(name));
    // Keys have the form <kit>/skills/<name>, for example "demo/skills/review". A disabled skill
    // is skipped before its files are read, though its name remains in the folder map.
    if (req.DisabledKeys && !req.DisabledKeys->empty() && !kit.empty() && !name.empty() &&
        req.DisabledKeys->count(kit + "/skills/" + name) != 0)
      continue;
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return Errorf("opencode emitter: read skills export {}: {}", Quote(e.path), files.error());
    for (writefamily::PlannedFile& f : *files) {
      // An empty relative path becomes the skill's main file.
      std::string path = f.relPath.empty() ? "SKILL.md" : f.relPath;
      std::string data = std::move(f.data);
      // Only the SKILL.md at the skill's top gets its header projected; RewriteSkillText below
      // runs on all planned files, and for SKILL.md on the projected text.
      if (path == "SKILL.md") {
        auto projected = ProjectOpenCodeSkillFrontmatter(name, data);
        if (!projected.ok())
          return Errorf("opencode emitter: skill {}: {}", Quote(name), projected.error());
        data = std::move(projected).value();
      }
      path = strutil::ReplaceAll(path, "\\", "/");
      data = framework::RewriteSkillText(place, name, path, data);
      out.push_back(framework::PlannedSkillFile{
          name, path, std::move(data), framework::KitFileExecutable(ctx, req, kit, f.source)});
    }
  }
  return out;
}

// Skills take their own path; any surface other than "agents" is then projected as a command.
// Names are checked before files are read, and the first error ends the run.
Error EmitNativeEntries(const ctx::Context& ctx, const std::string& base,
                        const std::string& nativeRoot, const std::string& surface,
                        const std::vector<writefamily::ExportEntry>& entries,
                        const framework::EmitRequest& req, writefamily::WritePolicy& wp,
                        int majorVersion) {
  if (surface == "skills") return EmitSkills(ctx, base, nativeRoot, entries, req, wp);
  const bool agents = surface == "agents";
  const writefamily::Member m = OpenCodeMember();
  writefamily::GroupedWrites writes(ctx, wp, OpenCodeWriteSteps());
  // An entry refused lands the writes decided before it first, as each
  // entry's file is written before the next entry is read.
  auto fail = [&](Error e) -> Error {
    // An error from the flush takes the place of the entry's own error.
    if (Error f = writes.Flush()) return f;
    return e;
  };
  for (const writefamily::ExportEntry& e : entries) {
    const std::string name = writefamily::EntryName(m, e.name, e.path);
    if (!writefamily::SafeLeafName(name))
      return fail(Error::New("opencode emitter: unsafe " + surface + " name " + Quote(name)));
    auto files = writefamily::PlanEntryFiles(ctx, e.name, e.path, req);
    if (!files.ok())
      return fail(Errorf("opencode emitter: read {} export {}: {}", surface, Quote(e.path),
                         files.error()));
    // A folder export, or one that does not yield exactly one file, is refused; the access to
    // element 0 below relies on this.
    if (strutil::HasSuffix(e.path, "/") || files->size() != 1)
      return fail(Error::New("opencode emitter: " + surface +
                             " must be individual Markdown files: " + Quote(e.path)));
    const std::string& data = (*files)[0].data;
    std::string bytes = agents ? ProjectOpenCodeAgent(data, majorVersion)
                               : ProjectOpenCodeCommand(data, majorVersion);
    // OpenCode names models <provider>/<model>; a Claude Code alias such as
    // "haiku" is not one, so the agent runs on the session's model.
    if (agents) {
      // Read from the original data, since the projected bytes no longer carry the model.
      const std::string model = AgentModel(data);
      std::string agent = name;
      // Shortens the name for the warning only; the file name below is built from name.
      if (strutil::HasSuffix(agent, ".md")) agent.resize(agent.size() - 3);
      if (!model.empty())
        wp.warnings.push_back("opencode: agent " + Quote(agent) + " runs on the session's model: " +
                              "its model " + Quote(model) + " is not an OpenCode model name");
    }
    // The folder carries the surface's plural and the record's kind the singular: agent "review"
    // is written to "agents/review.md" as kind "agent".
    if (Error err = writes.Add(
            writefamily::OwnedWrite{base, nativeRoot, surface + "/" + EnsureMarkdownName(name),
                                    agents ? "agent" : "command", writefamily::kClassNative,
                                    std::move(bytes), writefamily::kFileMode}))
      return err;
  }
  // Lands what is still queued after the last entry; leaving without it could lose writes.
  return writes.Flush();
}

// Copies exports as they are, without front-matter projection, to sidecars/<surface>/<relative
// path>. All files are read before the first is added, so a read error leaves nothing queued.
Error EmitSidecar(const ctx::Context& ctx, writefamily::WritePolicy& wp, const std::string& surface,
                  const std::vector<writefamily::ExportEntry>& entries,
                  const framework::EmitRequest& req) {
  auto files = writefamily::PlanKeyFiles(ctx, wp.member, surface, entries, req);
  if (!files.ok()) return Errorf("opencode emitter: read sidecar {}", files.error());
  writefamily::GroupedWrites writes(ctx, wp, OpenCodeWriteSteps());
  for (writefamily::KeyFile& f : *files) {
    if (Error e = writes.Add(SidecarWrite(wp, "sidecars/" + surface + "/" + f.rel, surface,
                                          std::move(f.data), writefamily::kFileMode)))
      return e;
  }
  return writes.Flush();
}

}  // namespace zv::opencode
