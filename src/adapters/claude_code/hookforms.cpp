#include "adapters/claude_code/hookforms.h"

#include "adapters/claude_code/linkedpath.h"
#include "adapters/hookrefs/manifest.h"
#include "adapters/claude_code/textx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/noderunner/resolve.h"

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

// A variable and the text after it as they read inside the quoting that is
// open where they go, with the variable in double quotes so that the shell
// expands it as one word whatever path it holds: as it is inside double
// quotes, in double quotes of its own outside quotes, spliced into single
// quotes.
std::string QuotedVariableFor(char open_quote, std::string_view var, std::string_view after) {
  const std::string v(var), a(after);
  if (open_quote == '"') return v + a;
  if (open_quote == '\'') return "'\"" + v + "\"'" + a;
  return "\"" + v + "\"" + a;
}

// The project base as it reads inside the quoting that is open where it goes.
std::string QuotedProjectBaseFor(char open_quote) {
  return QuotedVariableFor(open_quote, kProjectDirVar, "/.claude");
}

// The command with each ${CLAUDE_PLUGIN_ROOT} replaced by what base gives for
// the quoting open where it stands (0 outside quotes, else the quote).
template <typename Base>
std::string ReplacePluginRootQuoted(std::string_view command, const Base& base) {
  std::string out;
  char open_quote = 0;
  for (size_t i = 0; i < command.size();) {
    if (command.substr(i, kPluginRootVar.size()) == kPluginRootVar) {
      out += base(open_quote);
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
  return ReplacePluginRootQuoted(command, [&](char open_quote) {
    return project_native ? QuotedProjectBaseFor(open_quote)
                          : QuotedRootFor(open_quote, root, windows);
  });
}

std::string RewriteClaudeNativeHookShellCommand(const std::string& runtime_root,
                                                std::string_view command, bool project_native) {
  return RewriteClaudeNativeHookShellCommand(runtime_root, command, project_native, kWindowsShell);
}

std::string NativeHookCommandMember(const std::string& runtime_root, std::string_view command,
                                    bool project_native, bool with_args) {
  if (with_args) return RewriteClaudeNativeHookCommand(runtime_root, command, project_native);
  return RewriteClaudeNativeHookShellCommand(runtime_root, command, project_native);
}

std::string QuotePluginHookShellCommand(std::string_view command, bool windows) {
  if (windows) return std::string(command);
  const std::string braced = hookrefs::BracePluginRootToken(command);
  if (braced.find(kPluginRootVar) == std::string::npos) return std::string(command);
  bool quoted = false;
  std::string out = ReplacePluginRootQuoted(braced, [&](char open_quote) {
    quoted = quoted || open_quote != '"';
    return QuotedVariableFor(open_quote, kPluginRootVar, "");
  });
  // A variable already inside double quotes is one word: the command stays
  // byte for byte as the kit wrote it.
  return quoted ? out : std::string(command);
}

std::string QuotePluginHookShellCommand(std::string_view command) {
  return QuotePluginHookShellCommand(command, kWindowsShell);
}

namespace {

// One shell word in which the shell expands ${CLAUDE_PLUGIN_ROOT} and
// ${CLAUDE_PROJECT_DIR} and nothing else: the pieces between them single-
// quoted, each variable in double quotes of its own.
std::string QuotedWordKeepingVariables(std::string_view word) {
  if (word.empty()) return "''";
  std::string out;
  size_t from = 0;
  while (from < word.size()) {
    size_t hit = std::string_view::npos;
    std::string_view var;
    for (std::string_view v : {kPluginRootVar, kProjectDirVar})
      if (size_t at = word.find(v, from); at < hit) {
        hit = at;
        var = v;
      }
    const std::string_view piece = word.substr(from, hit == std::string_view::npos ? hit : hit - from);
    if (!piece.empty()) out += SingleQuoted(piece);
    if (hit == std::string_view::npos) break;
    out += "\"" + std::string(var) + "\"";
    from = hit + var.size();
  }
  return out;
}

}  // namespace

Result<std::string> QuotePluginHookManifest(std::string_view manifest, bool windows) {
  if (windows || manifest.find("CLAUDE_PLUGIN_ROOT") == std::string_view::npos)
    return std::string(manifest);
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(manifest));
  bool changed = false;
  json::Value* events = doc.is_object() ? doc.as_object().Find("hooks") : nullptr;
  if (events != nullptr && events->is_object()) {
    for (auto& [event, groups] : events->as_object()) {
      if (!groups.is_array()) continue;
      for (json::Value& group : groups.as_array()) {
        json::Value* entries = group.is_object() ? group.as_object().Find("hooks") : nullptr;
        if (entries == nullptr || !entries->is_array()) continue;
        for (json::Value& entry : entries->as_array()) {
          json::Value* command = entry.is_object() ? entry.as_object().Find("command") : nullptr;
          if (command == nullptr || !command->is_string()) continue;
          std::vector<std::string> args;
          const std::string braced = hookrefs::BracePluginRootToken(command->as_string());
          if (HookArgs(entry.as_object().Find("args"), &args) && !args.empty() &&
              braced.find(kPluginRootVar) != std::string::npos) {
            // A program path under the plugin root with its arguments: one
            // command line of quoted words, as the shell Claude Code runs
            // hook commands through reads it, a blank in the path kept.
            std::string folded = QuotedWordKeepingVariables(braced);
            for (const std::string& a : args)
              folded += " " + QuotedWordKeepingVariables(hookrefs::BracePluginRootToken(a));
            *command = json::Value(std::move(folded));
            entry.as_object().Erase("args");
            changed = true;
            continue;
          }
          std::string quoted = QuotePluginHookShellCommand(command->as_string(), windows);
          if (quoted == command->as_string()) continue;
          *command = json::Value(std::move(quoted));
          changed = true;
        }
      }
    }
  }
  if (!changed) return std::string(manifest);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  opts.trailing_newline = true;
  return json::Encode(doc, opts);
}

Result<std::string> QuotePluginHookManifest(std::string_view manifest) {
  return QuotePluginHookManifest(manifest, kWindowsShell);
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
  std::vector<std::string> args;
  HookArgs(entry.Find("args"), &args);
  if (!IsNodeHookRunner(command) || IsAbsoluteHookCommand(trimmed) ||
      trimmed.find_first_of("/\\") != std::string::npos) {
    // With arguments the command is one program path: settings.json runs a
    // command line, so the program and its arguments are folded into one,
    // each a quoted word, and a blank in the path stays in it.
    if (!args.empty()) {
      entry.Set("command", FoldSettingsHookCommand(ForwardSlashes(command), args));
      entry.Erase("args");
    }
    return {};
  }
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
