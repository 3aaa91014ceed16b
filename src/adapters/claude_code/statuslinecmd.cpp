#include "adapters/claude_code/statuslinecmd.h"

#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/textx.h"
#include "adapters/framework/fsx.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"

namespace zv::claude_code {

namespace {}  // namespace

std::optional<std::vector<std::string>> ParseQuotedCommandTokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = s.size();
  auto blank = [&](size_t at) { return s[at] == ' ' || s[at] == '\t'; };
  while (i < n) {
    if (blank(i)) {
      ++i;
      continue;
    }
    std::string tok;
    if (s[i] == '"' || s[i] == '\'') {
      // A quoted word: double-quoted and single-quoted pieces written next
      // to each other, with a backslash-escaped character between them, as
      // in "${CLAUDE_PROJECT_DIR}"'/.claude/x.cjs' or 'it'\''s'.
      while (i < n && !blank(i)) {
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
          if (!closed) return std::nullopt;
        } else if (s[i] == '\'') {
          size_t close = s.find('\'', i + 1);
          if (close == std::string_view::npos) return std::nullopt;
          tok.append(s.substr(i + 1, close - i - 1));
          i = close + 1;
        } else if (s[i] == '\\' && i + 1 < n && !blank(i + 1)) {
          tok += s[i + 1];
          i += 2;
        } else {
          return std::nullopt;
        }
      }
    } else {
      while (i < n && !blank(i)) tok += s[i++];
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
  auto ra = framework::RealPath(a), rb = framework::RealPath(b);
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

namespace zv::claude_code {

namespace {

constexpr uint32_t kReparsePoint = 0x400;

std::string BackSlashes(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool IsWindowsAbs(const std::string& p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      p[2] == '\\')
    return true;
  return p.size() >= 2 && p[0] == '\\' && p[1] == '\\';
}

// The folder holding p; p itself at a volume root.
std::string WindowsParent(const std::string& p) {
  size_t cut = p.find_last_of('\\');
  if (cut == std::string::npos) return p;
  std::string parent = p.substr(0, cut);
  if (parent.size() == 2 && parent[1] == ':') return parent + "\\";
  if (parent.empty() || parent == "\\") return p;
  return parent;
}

}  // namespace

std::string CleanWindowsCommandPath(std::string_view path) {
  std::string s = ForwardSlashes(strutil::TrimSpace(path));
  bool unc = s.rfind("//", 0) == 0;
  std::string clean = pathx::Clean(s);
  if (unc && clean.rfind("//", 0) != 0) clean = "/" + clean;
  return BackSlashes(clean);
}

bool HasWindowsDevicePathPrefix(std::string_view path) {
  std::string p = BackSlashes(std::string(strutil::TrimSpace(path)));
  if (p.size() < 4) return false;
  std::string head = p.substr(0, 4);
  return head == "\\\\?\\" || head == "\\\\.\\" || head == "\\??\\";
}

bool WalkWindowsPathReparseComponents(const WindowsPathPlatform& p, const std::string& path,
                                      bool allow_missing) {
  std::string cur = CleanWindowsCommandPath(path);
  bool existed = false;
  while (true) {
    auto attrs = p.attributes(cur);
    if (!attrs.ok()) {
      uint32_t code = fsutil::WinCodeOf(attrs.error());
      if (!(allow_missing && !existed && (code == 2 || code == 3))) return false;
    } else {
      existed = true;
      if (*attrs & kReparsePoint) return false;
    }
    std::string parent = WindowsParent(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return existed;
}

std::optional<std::string> NonRedirectedWindowsLongPath(const WindowsPathPlatform& p,
                                                        const std::string& path) {
  std::string clean = CleanWindowsCommandPath(path);
  if (!IsWindowsAbs(clean) || !WalkWindowsPathReparseComponents(p, clean, false))
    return std::nullopt;
  auto longp = p.longPath(clean);
  if (!longp.ok() || longp->empty() || longp->size() > 32767) return std::nullopt;
  std::string out = CleanWindowsCommandPath(*longp);
  if (!WalkWindowsPathReparseComponents(p, out, false)) return std::nullopt;
  return out;
}

bool SameStatuslineCommandPathWindows(const WindowsPathPlatform& p, const std::string& a,
                                      const std::string& b) {
  if (a == b) return true;
  if (HasWindowsDevicePathPrefix(a) || HasWindowsDevicePathPrefix(b)) return false;
  std::string ca = CleanWindowsCommandPath(a), cb = CleanWindowsCommandPath(b);
  if (!IsWindowsAbs(ca) || !IsWindowsAbs(cb)) return false;
  if (fsutil::EqualFoldWindowsName(ca, cb))
    return WalkWindowsPathReparseComponents(p, ca, true) &&
           WalkWindowsPathReparseComponents(p, cb, true);
  auto ia = p.lstat(ca), ib = p.lstat(cb);
  if (!ia.ok() || !ib.ok() || !ia->IsRegular() || !ib->IsRegular()) return false;
  auto la = NonRedirectedWindowsLongPath(p, ca), lb = NonRedirectedWindowsLongPath(p, cb);
  if (!la || !lb || !fsutil::EqualFoldWindowsName(*la, *lb)) return false;
  auto ja = p.lstat(ca), jb = p.lstat(cb);
  if (!ja.ok() || !jb.ok() || !ja->IsRegular() || !jb->IsRegular() || !fsutil::SameFile(*ia, *ja) ||
      !fsutil::SameFile(*ib, *jb))
    return false;
  return fsutil::SameFile(*ia, *ib);
}

}  // namespace zv::claude_code
