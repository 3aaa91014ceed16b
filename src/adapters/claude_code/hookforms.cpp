#include "adapters/claude_code/hookforms.h"

#include "adapters/claude_code/linkedpath.h"
#include "adapters/hookrefs/manifest.h"
#include "adapters/claude_code/textx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/noderunner/resolve.h"

namespace zv::claude_code {

bool IsAbsoluteHookCommand(std::string_view s) {
  s = strutil::TrimSpace(s);
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return true;
  return s.size() >= 3 && s[1] == ':' && (s[2] == '/' || s[2] == '\\');
}

namespace {

std::string SingleQuoted(std::string_view piece) {
  std::string out = "'";
  for (char c : piece) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string RewriteClaudeNativeHookCommand(const std::string& runtime_root, std::string_view raw,
                                           bool project_native) {
  const std::string braced = hookrefs::BracePluginRootToken(raw);
  std::string_view text = braced;
  if (text.find(kPluginRootVar) == std::string_view::npos) return braced;
  std::string base =
      project_native ? std::string(kProjectDirVar) + "/.claude" : ForwardSlashes(runtime_root);
  return strutil::ReplaceAll(text, kPluginRootVar, base);
}

namespace {

std::string DoubleQuoteEscaped(std::string_view piece) {
  std::string out;
  for (char c : piece) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The root as it reads inside the quoting that is open where it goes.
std::string QuotedRootFor(char open_quote, const std::string& root, bool windows) {
  if (open_quote == '"') return DoubleQuoteEscaped(root);
  if (open_quote == '\'') return strutil::ReplaceAll(root, "'", "'\\''");
  return windows ? "\"" + DoubleQuoteEscaped(root) + "\"" : SingleQuoted(root);
}

// The project base as it reads inside the quoting that is open where it goes,
// with the variable in double quotes so that the shell expands it as one
// word whatever the project path holds.
std::string QuotedProjectBaseFor(char open_quote) {
  const std::string var(kProjectDirVar);
  if (open_quote == '"') return var + "/.claude";
  if (open_quote == '\'') return "'\"" + var + "\"'/.claude";
  return "\"" + var + "\"/.claude";
}

}  // namespace

std::string RewriteClaudeNativeHookShellCommand(const std::string& runtime_root,
                                                std::string_view raw, bool project_native,
                                                bool windows) {
  const std::string braced = hookrefs::BracePluginRootToken(raw);
  std::string_view command = braced;
  const std::string root = ForwardSlashes(runtime_root);
  if (command.find(kPluginRootVar) == std::string_view::npos ||
      (project_native ? windows : LinkedPathPosixQuote(root) == root))
    return RewriteClaudeNativeHookCommand(runtime_root, command, project_native);
  std::string out;
  char open_quote = 0;
  for (size_t i = 0; i < command.size();) {
    if (command.substr(i, kPluginRootVar.size()) == kPluginRootVar) {
      out += project_native ? QuotedProjectBaseFor(open_quote)
                            : QuotedRootFor(open_quote, root, windows);
      i += kPluginRootVar.size();
      continue;
    }
    const char c = command[i];
    if (c == '\\' && open_quote != '\'' && i + 1 < command.size()) {
      out += command.substr(i, 2);
      i += 2;
      continue;
    }
    if (open_quote == 0 && (c == '\'' || c == '"'))
      open_quote = c;
    else if (open_quote == c)
      open_quote = 0;
    out += c;
    ++i;
  }
  return out;
}

std::string RewriteClaudeNativeHookShellCommand(const std::string& runtime_root,
                                                std::string_view command, bool project_native) {
  return RewriteClaudeNativeHookShellCommand(runtime_root, command, project_native, kWindowsShell);
}

bool IsNodeHookRunner(std::string_view command) {
  std::string c = ForwardSlashes(std::string(strutil::TrimSpace(command)));
  size_t slash = c.rfind('/');
  std::string last = strutil::ToLower(slash == std::string::npos ? c : c.substr(slash + 1));
  return last == "node" || last == "node.exe";
}

std::string ShellQuoteHookArg(std::string_view word, bool windows) {
  auto quote_piece = [windows](std::string_view piece) {
    return windows ? DoubleQuoteEscaped(piece) : SingleQuoted(piece);
  };
  if (word.empty()) return windows ? "\"\"" : "''";
  std::string out = windows ? "\"" : "";
  size_t pos = 0;
  while (pos <= word.size()) {
    size_t hit = word.find(kProjectDirVar, pos);
    std::string_view piece =
        word.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
    if (!piece.empty()) out += quote_piece(piece);
    if (hit == std::string_view::npos) break;
    // Inside one pair of double quotes on Windows; in its own pair on POSIX.
    if (!windows) out += "\"";
    out += kProjectDirVar;
    if (!windows) out += "\"";
    pos = hit + kProjectDirVar.size();
  }
  if (windows) out += "\"";
  return out;
}

std::string ShellQuoteHookArg(std::string_view word) {
  return ShellQuoteHookArg(word, kWindowsShell);
}

std::string FoldSettingsHookCommand(const std::string& runner, const std::vector<std::string>& args,
                                    bool windows) {
  std::string out = ShellQuoteHookArg(runner, windows);
  for (const auto& a : args) out += " " + ShellQuoteHookArg(a, windows);
  return out;
}

std::string FoldSettingsHookCommand(const std::string& runner,
                                    const std::vector<std::string>& args) {
  return FoldSettingsHookCommand(runner, args, kWindowsShell);
}

bool HookArgs(const json::Value* args, std::vector<std::string>* out) {
  out->clear();
  if (!args || !args->is_array()) return false;
  for (const auto& e : args->as_array()) {
    if (!e.is_string()) {
      out->clear();
      return false;
    }
    out->push_back(e.as_string());
  }
  return true;
}

Status MaterializeSettingsHookRunner(json::Object& entry, bool project_native) {
  const json::Value* cmd = entry.Find("command");
  std::string command = cmd && cmd->is_string() ? cmd->as_string() : std::string();
  std::string trimmed(strutil::TrimSpace(command));
  if (!IsNodeHookRunner(command) || IsAbsoluteHookCommand(trimmed) ||
      trimmed.find_first_of("/\\") != std::string::npos)
    return {};
  std::vector<std::string> args;
  HookArgs(entry.Find("args"), &args);
  // A project's settings travel with the project to other machines, where
  // this machine's node path means nothing: the project form runs the
  // node on PATH, as Claude Code's own plugin hooks do.
  if (project_native && !args.empty()) {
    std::string folded = "node";
    for (const std::string& a : args) folded += " " + ShellQuoteHookArg(a);
    entry.Set("command", folded);
    entry.Erase("args");
    return {};
  }
  ZV_ASSIGN_OR_RETURN(std::string node, noderunner::Resolve());
  if (args.empty()) {
    entry.Set("command", node);
    return {};
  }
  entry.Set("command", FoldSettingsHookCommand(ForwardSlashes(node), args));
  entry.Erase("args");
  return {};
}

}  // namespace zv::claude_code
