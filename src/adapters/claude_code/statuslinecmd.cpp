#include "adapters/claude_code/statuslinecmd.h"

#include "adapters/claude_code/fsx.h"
#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/textx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/fsutil/file.h"

namespace zv::claude_code {

namespace {}  // namespace

std::optional<std::vector<std::string>> ParseQuotedCommandTokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    std::string tok;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char c = s[i];
        if (c == '\\' && i + 1 < n && (s[i + 1] == '"' || s[i + 1] == '$' || s[i + 1] == '`')) {
          tok += s[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        tok += c;
        ++i;
      }
      if (!closed || (i < n && s[i] != ' ' && s[i] != '\t')) return std::nullopt;
    } else {
      while (i < n && s[i] != ' ' && s[i] != '\t') tok += s[i++];
    }
    out.push_back(std::move(tok));
  }
  return out;
}

std::optional<std::string> SplitNodeStatuslineCommand(std::string_view command) {
  auto tokens = ParseQuotedCommandTokens(strutil::TrimSpace(command));
  if (!tokens || tokens->size() != 2 || !IsNodeHookRunner((*tokens)[0])) return std::nullopt;
  return (*tokens)[1];
}

bool SameStatuslineCommandPath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::string ca = pathx::Clean(strutil::TrimSpace(a)), cb = pathx::Clean(strutil::TrimSpace(b));
  if (!pathx::IsAbs(ca) || !pathx::IsAbs(cb)) return false;
  if (ca == cb) return true;
  auto ia = fsutil::Lstat(ca), ib = fsutil::Lstat(cb);
  if (!ia.ok() || !ib.ok() || !ia->IsRegular() || !ib->IsRegular()) return false;
  return fsutil::SameFile(*ia, *ib);
}

bool SameStatuslineCommandToken(const std::string& a, const std::string& b) {
  return SameStatuslineCommandPath(std::string(strutil::TrimSpace(a)),
                                   std::string(strutil::TrimSpace(b)));
}

bool SameStatuslineDirectory(const std::string& a, const std::string& b) {
  if (SameStatuslineCommandPath(ForwardSlashes(a), ForwardSlashes(b))) return true;
  auto ra = RealPath(a), rb = RealPath(b);
  if (!ra.ok() || !rb.ok()) return false;
  return SameStatuslineCommandPath(ForwardSlashes(*ra), ForwardSlashes(*rb));
}

bool IsExactProjectPluginStatuslineCommand(const std::string& command,
                                           const std::vector<std::string>& candidates) {
  auto script = SplitNodeStatuslineCommand(command);
  if (!script) return false;
  for (const auto& c : candidates) {
    std::string t(strutil::TrimSpace(c));
    if (t.empty()) continue;
    if (SameStatuslineCommandToken(ForwardSlashes(t), *script)) return true;
  }
  return false;
}

bool HasProjectPluginStatuslineRegistration(const SettingsObject& settings,
                                            const std::vector<std::string>& candidates) {
  if (candidates.empty()) return false;
  const json::Value* sl = settings.Find("statusLine");
  if (!sl || !sl->is_object() || sl->as_object().size() != 2) return false;
  const json::Value* type = sl->Get("type");
  const json::Value* cmd = sl->Get("command");
  if (!type || !type->is_string() || type->as_string() != "command" || !cmd || !cmd->is_string())
    return false;
  return IsExactProjectPluginStatuslineCommand(cmd->as_string(), candidates);
}

}  // namespace zv::claude_code
