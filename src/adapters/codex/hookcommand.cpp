/*
 * Substitutes Claude Code's path variables in a kit hook's command, then decides from the
 * command's shape how to quote it for a POSIX shell and for Windows. ResolveCodexHookCommandEntry
 * leads to ResolveCodexHookCommandEntryAt, which hands a command with arguments to
 * ResolveCodexHookCommandWithArgs and otherwise tells a lone path from a shell line. The Split
 * functions undo the quoting of the Build functions, so a change on one side needs its match on
 * the other. The last part rewrites a finished line between an absolute and a project-relative
 * spelling; the two directions share the walk text and check each other. No state outlives a call.
 */
#include "adapters/codex/hookcommand.h"

#include <fmt/format.h>

#include <array>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::codex {
namespace {

using strutil::Quote;

constexpr std::string_view kPluginRoot = "${CLAUDE_PLUGIN_ROOT}";
constexpr std::string_view kProjectDir = "${CLAUDE_PROJECT_DIR}";
constexpr char kSeparator = '/';

// The three typographic quotes, U+201C, U+201D and U+201E, in UTF-8.
constexpr std::array<std::string_view, 3> kTypographicQuotes = {"\xE2\x80\x9C", "\xE2\x80\x9D",
                                                                "\xE2\x80\x9E"};

bool HasAnyByte(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

bool HasTypographicQuote(std::string_view s) {
  for (std::string_view q : kTypographicQuotes)
    if (s.find(q) != std::string_view::npos) return true;
  return false;
}

bool NeedsWindowsQuoting(std::string_view s) {
  // Backslash is not in the set, so C:\x\run.exe stays bare, while --a=b is quoted because cmd.exe
  // splits arguments at "=", "," and ";".
  return HasAnyByte(s, " \t\r\n\"'`&<>()@^|%!;=,${}#") || HasTypographicQuote(s);
}

// The characters that keep a meaning inside double quotes. A blank or "&" is missing here because
// quoting is enough to tame it; WarnWindowsHookCannotRun relies on that difference to pick its
// message.
bool HasWindowsExpansion(std::string_view s) {
  return HasAnyByte(s, "\"%$`\r\n") || HasTypographicQuote(s);
}

// Backslash belongs here: a bare C:\x\run in a POSIX line would lose its backslashes to the shell,
// so such a path gets single quotes.
constexpr std::string_view kPOSIXExecutableSet = " \t\r\n\\\"'`$&|;<>()[]{}*?!";
// Blanks are left out on purpose of the absolute set: "/p q/run.sh" counts as one path, whereas
// the relative "run.sh a" is caught by the blank in the next set and counts as a shell line.
constexpr std::string_view kPathOnlyAbsSet = "\"'`;&|<>";
constexpr std::string_view kPathOnlyOtherSet = " \t\r\n\"'`;&|<>";

// Nothing can be escaped within single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string SingleQuote(std::string_view s) {
  return "'" + strutil::ReplaceAll(s, "'", "'\\''") + "'";
}

std::string UnresolvedVariableWarning(std::string_view command) {
  return fmt::format(
      "codex emitter: hook command contains unresolved Claude Code variable; command may not run "
      "under Codex: {}",
      command);
}

}  // namespace

std::string ResolveClaudeHookVariables(const std::string& codex_root, const std::string& hooks_dir,
                                       std::string_view text) {
  // Every variable starts "${": a text without one is the answer as it is
  // (an interpreter's name, a plain argument).
  if (text.find("${") == std::string_view::npos) return std::string(text);
  constexpr std::string_view kPluginHooksDir = "${CLAUDE_PLUGIN_ROOT}/hooks";
  constexpr std::string_view kPluginHooksPrefix = "${CLAUDE_PLUGIN_ROOT}/hooks/";
  // The longest form goes first. kPluginRoot is a prefix of it, so replacing that earlier would
  // send scripts to codex_root + "/hooks/" even when hooks_dir lies elsewhere.
  std::string out = strutil::ReplaceAll(text, kPluginHooksPrefix,
                                        hooks_dir + std::string(1, kSeparator));
  // Without a closing slash the folder is matched only as the whole text;
  // "${CLAUDE_PLUGIN_ROOT}/hooksX" must not match and resolves below codex_root in the next step.
  if (out == kPluginHooksDir) out = hooks_dir;
  out = strutil::ReplaceAll(out, kPluginRoot, codex_root);
  if (out.find(kProjectDir) == std::string::npos) return out;
  return strutil::ReplaceAll(out, kProjectDir, pathx::Dir(codex_root));
}

// Scans the line once while tracking the shell quoting at each position, so a substituted folder
// can be spelled to suit its surroundings. The inserted text is not scanned again: quotes in a
// folder name cannot upset the tracked state.
std::string ResolveClaudeHookVariablesInLine(const std::string& codex_root,
                                             const std::string& hooks_dir,
                                             std::string_view line) {
  if (line.find("${") == std::string_view::npos) return std::string(line);
  constexpr std::string_view kPluginHooksPrefix = "${CLAUDE_PLUGIN_ROOT}/hooks/";
  // What each variable stands for, and how much of the line it takes.
  auto variable_at = [&](size_t i, std::string* value) -> size_t {
    std::string_view rest = line.substr(i);
    // Tested before kPluginRoot, which would match the same spot and give the wrong folder.
    if (strutil::HasPrefix(rest, kPluginHooksPrefix)) {
      *value = hooks_dir;
      return kPluginHooksPrefix.size() - 1;  // the slash stays the line's
    }
    if (strutil::HasPrefix(rest, kPluginRoot)) {
      *value = codex_root;
      return kPluginRoot.size();
    }
    if (strutil::HasPrefix(rest, kProjectDir)) {
      *value = pathx::Dir(codex_root);
      return kProjectDir.size();
    }
    return 0;
  };
  enum class Quoting { kNone, kSingle, kDouble };
  Quoting q = Quoting::kNone;
  std::string out;
  for (size_t i = 0; i < line.size();) {
    const char ch = line[i];
    std::string value;
    // Variables are replaced inside single quotes too, where a shell would have left them as
    // literal text.
    if (size_t taken = variable_at(i, &value); taken != 0) {
      // A folder the shell would split or expand goes in as the quoting
      // around it needs; one it reads as it is stays as before.
      if (!HasAnyByte(value, kPOSIXExecutableSet))
        out += value;
      else if (q == Quoting::kNone)
        out += SingleQuote(value);
      else if (q == Quoting::kSingle)
        out += strutil::ReplaceAll(value, "'", "'\\''");
      else
        for (char c : value) {
          // Inside double quotes these four need a backslash, while blanks and the other
          // characters can stand: /a b$c goes in as /a b\$c.
          if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
          out.push_back(c);
        }
      i += taken;
      continue;
    }
    out.push_back(ch);
    ++i;
    // Backslash has no meaning inside single quotes, so this case comes before the escape case;
    // only another single quote ends the state.
    if (q == Quoting::kSingle) {
      if (ch == '\'') q = Quoting::kNone;
    } else if (ch == '\\' && i < line.size()) {
      // The escaped character is copied together with its backslash. That keeps \" from flipping
      // the quoting state, and keeps an escaped "$" from starting a variable.
      out.push_back(line[i++]);
    } else if (ch == '\'' && q == Quoting::kNone) {
      q = Quoting::kSingle;
    } else if (ch == '"') {
      q = q == Quoting::kDouble ? Quoting::kNone : Quoting::kDouble;
    }
  }
  return out;
}

std::string QuotePOSIXCommandExecutable(std::string_view executable) {
  // An empty word must be spelled '' or the shell would see no word at all and take the first
  // argument as the executable.
  if (executable.empty()) return "''";
  if (!HasAnyByte(executable, kPOSIXExecutableSet)) return std::string(executable);
  return SingleQuote(executable);
}

std::string BuildHookCommandWithArgs(std::string_view executable,
                                     const std::vector<std::string>& args) {
  std::string out = QuotePOSIXCommandExecutable(executable);
  for (const std::string& a : args) out += " " + (a.empty() ? std::string("''") : SingleQuote(a));
  return out;
}

std::string QuoteWindowsCommandArg(std::string_view element) {
  if (!element.empty() && !NeedsWindowsQuoting(element)) return std::string(element);
  std::string out = "\"" + std::string(element);
  for (auto it = element.rbegin(); it != element.rend() && *it == '\\'; ++it) out += '\\';
  return out + "\"";
}

std::string BuildHookCommandWithArgsWindows(std::string_view executable,
                                            const std::vector<std::string>& args) {
  std::string out = QuoteWindowsCommandArg(executable);
  for (const std::string& a : args) out += " " + QuoteWindowsCommandArg(a);
  return out;
}

// Gives the first problem found, not a list. The quoted-executable case is tested first, but
// leaves an executable with expanding characters to the loop, whose message fits it better.
std::string WarnWindowsHookCannotRun(std::string_view executable,
                                     const std::vector<std::string>& args) {
  if (!executable.empty() && NeedsWindowsQuoting(executable) && !HasWindowsExpansion(executable))
    return fmt::format(
        "codex emitter: on Windows this hook will not run because its executable {} must be "
        "quoted, and PowerShell does not run a quoted executable; put the executable on PATH or "
        "under a path without spaces or shell characters: {}",
        Quote(executable), executable);
  // These views point into the caller's strings, which outlive the call.
  std::vector<std::string_view> elements = {executable};
  for (const std::string& a : args) elements.push_back(a);
  for (std::string_view e : elements) {
    if (e.empty())
      return fmt::format(
          "codex emitter: on Windows this hook will not run because it has an empty argument, "
          "which PowerShell drops; remove the empty argument: {}",
          executable);
    if (HasWindowsExpansion(e))
      return fmt::format(
          "codex emitter: on Windows this hook will not run because {} contains a character that "
          "cmd.exe or PowerShell expands even inside double quotes; install it under a path "
          "without %, $, backtick, or quote characters: {}",
          Quote(e), executable);
  }
  return "";
}

bool IsAbsHookPath(std::string_view path) {
  if (pathx::IsAbs(path)) return true;
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Drive paths are recognised by shape, on top of what pathx::IsAbs accepts. The slash is
  // required: C:/x and C:\x pass, the drive-relative C:x does not.
  if (path.size() > 2 &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':' && slash(path[2]))
    return true;
  return path.size() >= 2 && slash(path[0]) && slash(path[1]);
}

bool IsCodexHookPathOnlyCommand(std::string_view command) {
  std::string_view trimmed = strutil::TrimSpace(command);
  // A command with blanks at either end is not path-only: trimming must leave its length
  // unchanged.
  if (trimmed.empty() || trimmed.size() != command.size()) return false;
  if (IsAbsHookPath(command)) return !HasAnyByte(command, kPathOnlyAbsSet);
  for (std::string_view prefix : {kPluginRoot, kProjectDir})
    if (strutil::HasPrefix(command, prefix))
      return !HasAnyByte(command.substr(prefix.size()), kPathOnlyOtherSet);
  return !HasAnyByte(command, kPathOnlyOtherSet);
}

bool IsCJSHookCommandPath(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder name, so "/a.cjs/run" has no extension
  // here.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  return strutil::ToLower(path.substr(dot)) == ".cjs";
}

bool ContainsClaudeHookVariable(std::string_view text) {
  // The unbraced form is looked for as well. Nothing above substitutes it, so it would reach the
  // command line as it is and deserves the warning.
  return strutil::Contains(text, "${CLAUDE_") || strutil::Contains(text, "$CLAUDE_");
}

bool IsBareCodexHookInterpreter(std::string_view command) {
  std::string_view t = strutil::TrimSpace(command);
  size_t sep = t.find_last_of("/\\");
  // The folder is dropped and case ignored, so "/usr/bin/Node" counts as bare, while "node run.js"
  // keeps its script in the name and matches nothing.
  if (sep != std::string_view::npos) t = t.substr(sep + 1);
  std::string name = strutil::ToLower(t);
  for (std::string_view bare : {"sh", "cmd", "bash", "node", "pwsh", "python", "cmd.exe",
                                "python3", "node.exe", "pwsh.exe", "powershell", "powershell.exe"})
    if (name == bare) return true;
  return false;
}

HookCommandEntry ResolveCodexHookCommandWithArgs(const std::string& codex_root,
                                                 const std::string& hooks_dir,
                                                 std::string_view command,
                                                 const std::vector<std::string>& args) {
  std::vector<std::string> resolved_args;
  for (const std::string& a : args) {
    std::string r = ResolveClaudeHookVariables(codex_root, hooks_dir, a);
    // The argument's shape is judged before substitution and its absoluteness after it. Only a
    // lone path is cleaned; text such as "a /x/../y" keeps its spelling.
    if (IsCodexHookPathOnlyCommand(a) && pathx::IsAbs(r)) r = pathx::Clean(r);
    resolved_args.push_back(std::move(r));
  }
  std::string executable = ResolveClaudeHookVariables(codex_root, hooks_dir, command);
  if (pathx::IsAbs(executable)) executable = pathx::Clean(executable);
  HookCommandEntry out;
  // Path-only is asked of the raw command, so odd characters in the install folder cannot turn one
  // path into a shell line.
  if (IsCodexHookPathOnlyCommand(command) && IsCJSHookCommandPath(executable)) {
    // The script must come ahead of the kit's arguments: "x.cjs" with "a" becomes node 'x.cjs'
    // 'a'.
    resolved_args.insert(resolved_args.begin(), executable);
    executable = "node";
  }
  out.Command = BuildHookCommandWithArgs(executable, resolved_args);
  out.CommandWindows = BuildHookCommandWithArgsWindows(executable, resolved_args);
  // At most one warning is given, and an unresolved variable outranks the Windows check. Both
  // command lines are filled in either way.
  if (ContainsClaudeHookVariable(out.Command)) {
    out.Warnings.push_back(UnresolvedVariableWarning(out.Command));
  } else if (std::string w = WarnWindowsHookCannotRun(executable, resolved_args); !w.empty()) {
    out.Warnings.push_back(std::move(w));
  }
  return out;
}

HookCommandEntry ResolveCodexHookCommandEntryAt(const std::string& codex_root,
                                                const std::string& hooks_dir,
                                                std::string_view command,
                                                const std::vector<std::string>& args) {
  if (!args.empty()) return ResolveCodexHookCommandWithArgs(codex_root, hooks_dir, command, args);
  HookCommandEntry out;
  // Neither command nor arguments gives an empty entry, with Skip false and no warning.
  if (command.empty()) return out;
  const bool path_only = IsCodexHookPathOnlyCommand(command);
  // A path-only command is one path; anything else is a shell line, where
  // a folder holding a blank must stay one word.
  std::string resolved = path_only
                             ? ResolveClaudeHookVariables(codex_root, hooks_dir, command)
                             : ResolveClaudeHookVariablesInLine(codex_root, hooks_dir, command);
  if (path_only && pathx::IsAbs(resolved)) resolved = pathx::Clean(resolved);
  std::string warning;
  if (path_only && IsCJSHookCommandPath(resolved)) {
    // The one branch here that fills CommandWindows; the others leave it empty.
    out.Command = BuildHookCommandWithArgs("node", {resolved});
    out.CommandWindows = BuildHookCommandWithArgsWindows("node", {resolved});
    warning = WarnWindowsHookCannotRun("node", {resolved});
  } else if (path_only && resolved.find_first_of(" \t") != std::string::npos) {
    // A script below a folder whose name holds a blank: bash would split
    // the bare path into words.
    out.Command = QuotePOSIXCommandExecutable(resolved);
  } else {
    out.Command = resolved;
  }
  // This overwrites a Windows warning set above, so the caller gets one message at most.
  if (ContainsClaudeHookVariable(out.Command)) {
    warning = UnresolvedVariableWarning(out.Command);
  } else if (IsBareCodexHookInterpreter(out.Command)) {
    out.Skip = true;
    warning = fmt::format(
        "codex emitter: skipped hook command {} because it is a bare interpreter without script "
        "args",
        Quote(out.Command));
  }
  if (!warning.empty()) out.Warnings.push_back(std::move(warning));
  return out;
}

HookCommandEntry ResolveCodexHookCommandEntry(const std::string& codex_root,
                                              std::string_view command,
                                              const std::vector<std::string>& args) {
  return ResolveCodexHookCommandEntryAt(codex_root, pathx::Join({codex_root, "hooks"}), command,
                                        args);
}

bool SplitPOSIXHookCommand(std::string_view c, std::vector<std::string>* tokens) {
  tokens->clear();
  std::string cur;
  // Tells an empty quoted token from no token: a '' b yields three tokens, the middle one empty,
  // while repeated spaces yield none.
  bool open = false;
  for (size_t i = 0; i < c.size(); ++i) {
    const char ch = c[i];
    if (ch == ' ') {
      if (open) tokens->push_back(std::move(cur));
      cur.clear();
      open = false;
    } else if (ch == '\'') {
      const size_t end = c.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      // The quoted text joins the current token instead of ending it, which is how 'it'\''s' comes
      // back as the single token it's.
      cur.append(c.substr(i + 1, end - i - 1));
      open = true;
      i = end;
    } else if (ch == '\\' && i + 1 < c.size() && c[i + 1] == '\'') {
      cur.push_back('\'');
      open = true;
      ++i;
    } else {
      cur.push_back(ch);
      open = true;
    }
  }
  if (open) tokens->push_back(std::move(cur));
  return true;
}

bool SplitWindowsHookCommand(std::string_view c, std::vector<std::string>* tokens) {
  tokens->clear();
  size_t i = 0;
  while (i < c.size()) {
    if (c[i] == ' ') {
      ++i;
      continue;
    }
    if (c[i] == '"') {
      const size_t end = c.find('"', i + 1);
      if (end == std::string_view::npos) return false;
      std::string tok(c.substr(i + 1, end - i - 1));
      size_t slashes = 0;
      while (slashes < tok.size() && tok[tok.size() - 1 - slashes] == '\\') ++slashes;
      // Undoes the doubling by QuoteWindowsCommandArg: two backslashes before the closing quote
      // stand for one.
      tok.resize(tok.size() - slashes / 2);
      tokens->push_back(std::move(tok));
      i = end + 1;
      continue;
    }
    const size_t end = c.find(' ', i);
    const size_t stop = end == std::string_view::npos ? c.size() : end;
    tokens->emplace_back(c.substr(i, stop - i));
    i = stop;
  }
  return true;
}


namespace {

// Shell text that climbs from the current folder until the probed file exists below "$d" or "/" is
// reached. AbsoluteProjectHookCommand knows a portable line by these exact bytes, so after any
// edit here, lines already written would no longer be recognised.
constexpr std::string_view kWalkHead = "d=\"$PWD\"; while [ \"$d\" != / ] && [ ! -e \"$d/";
constexpr std::string_view kWalkTail = "\" ]; do d=\"$(dirname \"$d\")\"; done; ";

std::string SingleQuoted(std::string_view s) {
  return "'" + strutil::ReplaceAll(std::string(s), "'", "'\\''") + "'";
}

// One word of a command line as the shell reads it: where it stands in the
// text, what it stands for with quotes and escapes taken out, and whether
// the shell would expand something in it (a variable, a command).
struct ShellWord {
  size_t begin = 0;
  size_t end = 0;
  std::string value;
  bool expands = false;
};

bool IsShellBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsShellOperator(char c) {
  return std::string_view(";|&<>()").find(c) != std::string_view::npos;
}

// The words of a command line; the text between them (blanks, operators)
// is no word. False for an unterminated quote.
bool ReadShellWords(std::string_view c, std::vector<ShellWord>* words) {
  words->clear();
  size_t i = 0;
  while (i < c.size()) {
    if (IsShellBlank(c[i]) || IsShellOperator(c[i])) {
      ++i;
      continue;
    }
    ShellWord w;
    // begin and end span the raw spelling, quotes included, so a caller can replace the word
    // without touching the text around it.
    w.begin = i;
    for (; i < c.size() && !IsShellBlank(c[i]) && !IsShellOperator(c[i]); ++i) {
      const char ch = c[i];
      if (ch == '\'') {
        const size_t close = c.find('\'', i + 1);
        if (close == std::string_view::npos) return false;
        w.value.append(c.substr(i + 1, close - i - 1));
        i = close;
      } else if (ch == '"') {
        for (++i;; ++i) {
          if (i >= c.size()) return false;
          if (c[i] == '"') break;
          // Within double quotes a backslash escapes only these characters; before any other it is
          // kept as text.
          if (c[i] == '\\' && i + 1 < c.size() &&
              std::string_view("$`\"\\\n").find(c[i + 1]) != std::string_view::npos) {
            w.value.push_back(c[++i]);
            continue;
          }
          // "$" and backtick stay active inside double quotes; wildcards and "~" do not, so only
          // the unquoted case below tests for those.
          if (c[i] == '$' || c[i] == '`') w.expands = true;
          w.value.push_back(c[i]);
        }
      } else if (ch == '\\') {
        // An escaped character is plain text, so \$ does not mark the word as expanding.
        if (i + 1 < c.size()) w.value.push_back(c[++i]);
      } else {
        if (ch == '$' || ch == '`' || ch == '*' || ch == '?' || ch == '[' || ch == '~')
          w.expands = true;
        w.value.push_back(ch);
      }
    }
    w.end = i;
    words->push_back(std::move(w));
  }
  return true;
}

// The values of a command line's words, or nothing for one the shell
// would not read.
std::vector<std::string> ShellWordValues(std::string_view c) {
  // A line that cannot be read gives an empty list. It cannot pass for equal in
  // PortableProjectHookCommand, which has already refused a command without words.
  std::vector<ShellWord> words;
  std::vector<std::string> out;
  if (!ReadShellWords(c, &words)) return out;
  for (ShellWord& w : words) out.push_back(std::move(w.value));
  return out;
}

// A path below the project that may stand inside double quotes as is.
bool PlainRest(std::string_view rest) {
  // Blanks are fine inside double quotes and so are allowed. An empty rest, from a word that is
  // just the project folder with a slash, is refused.
  return !rest.empty() && rest.find_first_of("\"\\$`'\r\n") == std::string_view::npos;
}

}  // namespace

std::string PortableProjectHookCommand(std::string_view command, const std::string& project_dir) {
  // With an empty project_dir the prefix below would be "/" and every absolute path would look
  // like part of the project.
  if (project_dir.empty() || project_dir.find_first_of("'\r\n") != std::string::npos) return "";
  std::vector<ShellWord> words;
  if (!ReadShellWords(command, &words) || words.empty()) return "";
  // The slash keeps /proj from matching /proj2/x. A word that is exactly the project folder does
  // not match either and stays absolute.
  const std::string root = project_dir + "/";
  // Each word that names a path below the project, in whatever quoting the
  // command spells it (the builder's single quotes, a kit's double quotes
  // or escapes, none at all), becomes "$d/<path>"; the rest of the line
  // stays as written.
  std::string probe;
  std::string body;
  size_t from = 0;
  for (const ShellWord& w : words) {
    // The value of an expanding word is not what the shell will make of it, so such a word is left
    // as written.
    if (w.expands || !strutil::HasPrefix(w.value, root)) continue;
    const std::string rest = w.value.substr(root.size());
    if (!PlainRest(rest)) return "";
    // The first project path on the line is the file the walk looks for; later ones are only
    // rewritten.
    if (probe.empty()) probe = rest;
    body.append(command.substr(from, w.begin - from));
    body += "\"$d/" + rest + "\"";
    from = w.end;
  }
  if (probe.empty()) return "";
  body.append(command.substr(from));
  // For node '/p/h/a.cjs' in /p, the walk probes h/a.cjs and the body is node "$d/h/a.cjs". The
  // check below turns this back and compares words, so quoting may differ but values may not; a
  // command that already held a literal "$d/x" fails it and yields "".
  std::string out = std::string(kWalkHead) + probe + std::string(kWalkTail) + body;
  // The portable line must run what the absolute one ran, word for word.
  if (ShellWordValues(AbsoluteProjectHookCommand(out, project_dir)) != ShellWordValues(command))
    return "";
  return out;
}

std::string AbsoluteProjectHookCommand(std::string_view command, const std::string& project_dir) {
  if (!strutil::HasPrefix(command, kWalkHead)) return std::string(command);
  // PlainRest bars double quotes from the probe, so the first match of the tail is its real end.
  const size_t tail = command.find(kWalkTail, kWalkHead.size());
  if (tail == std::string_view::npos) return std::string(command);
  const std::string_view body = command.substr(tail + kWalkTail.size());
  std::vector<ShellWord> words;
  if (!ReadShellWords(body, &words)) return std::string(command);
  std::string out;
  size_t from = 0;
  bool first = true;
  for (const ShellWord& w : words) {
    const std::string_view raw = body.substr(w.begin, w.end - w.begin);
    // Accepts just the spelling PortableProjectHookCommand writes: one pair of quotes around at
    // least one path character. For "$d/h/a.cjs", 12 characters long, the path is the 7 characters
    // from offset 4.
    if (strutil::HasPrefix(raw, "\"$d/") && raw.size() > 5 && raw.back() == '"' &&
        raw.find('"', 1) == raw.size() - 1) {
      // Spelled as the builder spells an absolute path: the executable
      // quoted only when it must be, an argument always.
      const std::string path = project_dir + "/" + std::string(raw.substr(4, raw.size() - 5));
      out.append(body.substr(from, w.begin - from));
      out += first ? QuotePOSIXCommandExecutable(path) : SingleQuoted(path);
      from = w.end;
    }
    // Cleared after any word, converted or not, so in node "$d/a" the path is spelled as an
    // argument.
    first = false;
  }
  out.append(body.substr(from));
  return out;
}

}  // namespace zv::codex
