#include "adapters/claude_code/hookforms.h"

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

std::string RewriteClaudeNativeHookCommand(const std::string& runtime_root, std::string_view text,
                                           bool project_native) {
  if (text.find(kPluginRootVar) == std::string_view::npos) return std::string(text);
  std::string base =
      project_native ? std::string(kProjectDirVar) + "/.claude" : ForwardSlashes(runtime_root);
  return strutil::ReplaceAll(text, kPluginRootVar, base);
}

bool IsNodeHookRunner(std::string_view command) {
  std::string c = ForwardSlashes(std::string(strutil::TrimSpace(command)));
  size_t slash = c.rfind('/');
  std::string last = strutil::ToLower(slash == std::string::npos ? c : c.substr(slash + 1));
  return last == "node" || last == "node.exe";
}

std::string ShellQuoteHookArg(std::string_view word) {
  if (word.empty()) return "''";
  std::string out;
  size_t pos = 0;
  while (pos <= word.size()) {
    size_t hit = word.find(kProjectDirVar, pos);
    std::string_view piece =
        word.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
    if (!piece.empty()) out += SingleQuoted(piece);
    if (hit == std::string_view::npos) break;
    out += "\"";
    out += kProjectDirVar;
    out += "\"";
    pos = hit + kProjectDirVar.size();
  }
  return out;
}

std::string FoldSettingsHookCommand(const std::string& runner,
                                    const std::vector<std::string>& args) {
  std::string out = ShellQuoteHookArg(runner);
  for (const auto& a : args) out += " " + ShellQuoteHookArg(a);
  return out;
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
  if (project_native && args.size() == 1) {
    entry.Set("command", "node " + ShellQuoteHookArg(args[0]));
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
