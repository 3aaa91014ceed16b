/*
 * Reads command hooks from hooks.json and config.toml into one flat list, then judges each
 * command's text by how Windows shells would split, quote or expand it. Both parsers convert their
 * format to the same nested groups of handlers, which Flatten turns into entries labelled with
 * source and event. The diagnosis tries its tests in a fixed order and gives the first reason
 * found; only the missing-script test looks at the disk. The check combines those reasons with
 * read and parse failures into a warning, and derives repair commands from the kits found under
 * the skills root.
 */
#include "adapters/codex/doctor_windows.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "adapters/codex/doctor_hooks.h"
#include "adapters/codex/doctor_locations.h"
#include "adapters/codex/doctor_presence.h"
#include "adapters/framework/fsx.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::codex {

namespace {

// Characters go through unsigned char because tolower is undefined for negative values, which
// plain char may hold for bytes above 0x7f.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Only s is lowered, so callers must pass the suffix in lower case.
bool EndsWithCI(const std::string& s, const std::string& suffix) {
  return strutil::HasSuffix(Lower(s), suffix);
}

// A value printed with Go's %q: double quotes, backslashes and quotes
// escaped, control characters as escapes.
std::string QuoteGo(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 text readable, while a byte
        // such as 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool HasWhiteSpace(const std::string& s) {
  // ASCII blanks, and the no-break and ideographic spaces users paste.
  if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); })) return true;
  // These are the UTF-8 bytes of U+00A0 and U+3000, which the test above cannot recognise because
  // it sees one byte at a time.
  return s.find("\xc2\xa0") != std::string::npos || s.find("\xe3\x80\x80") != std::string::npos;
}

// Pieces at even indexes lie outside double quotes and those at odd indexes inside: a "b c" d
// gives a, then b c, then d. The two span finders below rely on this. A backslash does not escape
// a quote here.
std::vector<std::string> SplitAtQuotes(const std::string& s) { return strutil::Split(s, "\""); }

// Splits at blanks outside double quotes and drops the quotes themselves, so node "C:\a b\x.cjs"
// gives node and C:\a b\x.cjs.
std::vector<std::string> CommandTokens(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool started = false, quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      // A quote alone starts a token, so an empty pair of quotes still yields an empty one.
      started = true;
      continue;
    }
    if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (started) out.push_back(cur);
      cur.clear();
      started = false;
      continue;
    }
    cur += c;
    started = true;
  }
  // The last token has no blank after it, and a quote left open simply runs to the end of the
  // text.
  if (started) out.push_back(cur);
  return out;
}

// Group 1 runs from a drive or UNC root to the nearest script or program extension, blanks
// included. The match must begin at the start of the text or after a blank or an equals sign, so a
// root in the middle of a word is not taken. In node C:\My Kits\a.cjs --x it captures C:\My
// Kits\a.cjs.
const RE2& SpacedPath() {
  static const RE2 re(R"((?i)(?:^|[\s=])((?:[a-z]:[\\/]|\\\\)[^"]*?\.(?:cjs|cmd|js|exe|bat|ps1))\b)");
  return re;
}
// Finds a blank followed by a dash or a new absolute path, the sign that a capture spans several
// arguments. C:\bin\node -r C:\k\a.cjs is captured whole because node has no extension, yet it is
// not one path with a space.
const RE2& SplitGuard() {
  static const RE2 re(R"(\s(?:-|[A-Za-z]:[\\/]|\\\\))");
  return re;
}
// Matches a single-quoted absolute path, with a drive, UNC or slash root.
const RE2& SingleQuoted() {
  static const RE2 re(R"('(?:[A-Za-z]:[\\/]|\\\\|/)[^']*')");
  return re;
}

// Returns the first captured path that holds a blank and is not several arguments, or an empty
// string if there is none.
std::string FirstUnquotedSpacedWindowsPath(const std::string& text) {
  const std::vector<std::string> pieces = SplitAtQuotes(text);
  // Stepping by two visits only the text outside double quotes.
  for (size_t i = 0; i < pieces.size(); i += 2) {
    const std::string& seg = pieces[i];
    if (seg.empty()) continue;
    re2::StringPiece m[2];
    size_t pos = 0;
    while (pos <= seg.size() && SpacedPath().Match(seg, pos, seg.size(), RE2::UNANCHORED, m, 2)) {
      const std::string path(m[1].data(), m[1].size());
      if (HasWhiteSpace(path) && !RE2::PartialMatch(path, SplitGuard())) return path;
      // The match points into seg, so the pointer difference is its offset. Searching resumes
      // after a rejected match, and the fallback of one byte guarantees progress.
      const size_t end = static_cast<size_t>(m[0].data() - seg.data()) + m[0].size();
      pos = end > pos ? end : pos + 1;
    }
  }
  return "";
}

// True for an unquoted .cmd path under the home's hooks folder, compared without regard to case or
// slash direction.
bool IsLegacyCodexHookShim(const std::string& text, const std::string& codex_home) {
  const std::string c(strutil::TrimSpace(text));
  if (c.find('"') != std::string::npos || !EndsWithCI(c, ".cmd") || codex_home.empty()) return false;
  std::string prefix = Lower(codex_home);
  std::replace(prefix.begin(), prefix.end(), '/', '\\');
  // Dropping a trailing separator avoids a doubled one when the folder is added. The home C:\My
  // Kits\.codex becomes c:\my kits\.codex\hooks\, and the final backslash keeps a sibling such as
  // hooks2 from matching.
  if (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
  prefix += "\\hooks\\";
  std::string cand = Lower(c);
  std::replace(cand.begin(), cand.end(), '/', '\\');
  return strutil::HasPrefix(cand, prefix);
}

// Looks at the odd pieces, those inside double quotes, and returns the whole quoted span rather
// than the single character found.
std::string FirstQuotedShellExpandedSpan(const std::string& text) {
  const std::vector<std::string> pieces = SplitAtQuotes(text);
  for (size_t i = 1; i < pieces.size(); i += 2)
    if (pieces[i].find_first_of("%$`") != std::string::npos) return pieces[i];
  return "";
}

// Accepts C:\x, C:/x and double-slash roots. C:x is refused, since it is relative to the current
// folder of that drive.
bool IsWindowsAbs(const std::string& p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/'))
    return true;
  return strutil::HasPrefix(p, "\\\\") || strutil::HasPrefix(p, "//");
}

// Windows paths can be looked up only on a Windows host, so elsewhere nothing is reported as
// missing.
std::string FirstMissingCodexHookScript(const std::string& text, const std::string& host) {
  if (host != "windows") return "";
  for (const std::string& t : CommandTokens(text)) {
    // Relative tokens are passed over, because what they point to depends on the folder the
    // command runs in.
    if (!(EndsWithCI(t, ".cjs") || EndsWithCI(t, ".cmd")) || !IsWindowsAbs(t)) continue;
    auto info = fsutil::Lstat(t);
    // Only a definite "does not exist" counts; a script that cannot be examined for another reason
    // is not called missing.
    if (!info.ok() && fsutil::IsNotExist(info.error())) return t;
  }
  return "";
}

// The form shared by both config formats. The two spellings of the Windows command stay apart
// until Flatten chooses between them.
struct Handler {
  std::string Type, Command, CommandWindows, CommandWindowsAlias;
};

// Adds one entry per command handler to out. The map orders events by name, so the findings come
// out in the same order on each run over the same input.
void Flatten(const std::string& source,
             const std::map<std::string, std::vector<std::vector<Handler>>>& events,
             std::vector<CodexWindowsHookEntry>& out) {
  for (const auto& [event, groups] : events)
    for (const auto& group : groups)
      for (const Handler& h : group) {
        // A handler without a type is taken as a command.
        if (!h.Type.empty() && h.Type != "command") continue;
        // commandWindows wins over command_windows when both have text.
        const std::string win = !h.CommandWindows.empty() ? h.CommandWindows : h.CommandWindowsAlias;
        if (h.Command.empty() && win.empty()) continue;
        out.push_back({source, event, h.Command, win});
      }
}

// An event's groups from JSON; false when the value does not decode as a
// list of groups of handlers with text members.
bool JSONGroups(const json::Value& v, std::vector<std::vector<Handler>>& out) {
  // Null is accepted at each level as "nothing here": no groups, a group without handlers, or a
  // handler with empty fields, which Flatten then drops.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const json::Value& g : v.as_array()) {
    std::vector<Handler> handlers;
    if (!g.is_null()) {
      if (!g.is_object()) return false;
      const json::Value* hs = g.Get("hooks");
      if (hs != nullptr && !hs->is_null()) {
        if (!hs->is_array()) return false;
        for (const json::Value& h : hs->as_array()) {
          Handler rec;
          if (!h.is_null()) {
            if (!h.is_object()) return false;
            const std::pair<const char*, std::string*> fields[] = {
                {"type", &rec.Type},
                {"command", &rec.Command},
                {"commandWindows", &rec.CommandWindows},
                {"command_windows", &rec.CommandWindowsAlias}};
            for (const auto& [key, dst] : fields) {
              const json::Value* f = h.Get(key);
              if (f == nullptr || f->is_null()) continue;
              // One field of the wrong type rejects the whole event. Groups already added to out
              // remain there, so a caller must discard out on false.
              if (!f->is_string()) return false;
              *dst = f->as_string();
            }
          }
          handlers.push_back(std::move(rec));
        }
      }
    }
    out.push_back(std::move(handlers));
  }
  return true;
}

// The TOML twin of JSONGroups, with the same keys and the same false on a wrong type. TOML has no
// null, so an absent key is the only way to leave a field unset.
bool TOMLGroups(const harnessconfig::TOMLValue& v, std::vector<std::vector<Handler>>& out) {
  const harnessconfig::TOMLArray* groups = v.AsArray();
  if (groups == nullptr) return false;
  for (const auto& g : *groups) {
    const harnessconfig::TOMLTable* t = g.AsTable();
    if (t == nullptr) return false;
    std::vector<Handler> handlers;
    if (auto hs = t->find("hooks"); hs != t->end()) {
      const harnessconfig::TOMLArray* list = hs->second.AsArray();
      if (list == nullptr) return false;
      for (const auto& h : *list) {
        const harnessconfig::TOMLTable* ht = h.AsTable();
        if (ht == nullptr) return false;
        Handler rec;
        const std::pair<const char*, std::string*> fields[] = {
            {"type", &rec.Type},
            {"command", &rec.Command},
            {"commandWindows", &rec.CommandWindows},
            {"command_windows", &rec.CommandWindowsAlias}};
        for (const auto& [key, dst] : fields) {
          auto f = ht->find(key);
          if (f == ht->end()) continue;
          if (f->second.AsString() == nullptr) return false;
          *dst = *f->second.AsString();
        }
        handlers.push_back(std::move(rec));
      }
    }
    out.push_back(std::move(handlers));
  }
  return true;
}

// Prefers the Windows command, the same text that the diagnosis examined.
std::string Shown(const CodexWindowsHookEntry& e) {
  const std::string& s = e.CommandWindows.empty() ? e.Command : e.CommandWindows;
  // Cut at 160 code points, never inside one.
  size_t points = 0, i = 0;
  while (i < s.size()) {
    // Tested only while text remains, so 160 code points print whole and 161 are cut to 160 plus
    // dots.
    if (points == 160) return s.substr(0, i) + "...";
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the code point: 0xe3 shifted right by four is 0xe, so
    // three bytes. A byte that cannot lead a sequence counts as one, which keeps the loop moving.
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    ++points;
  }
  return s;
}

}  // namespace

// Text that does not decode, or has the wrong shape at the top, is an error; a document without
// hooks is an empty list. The source is only a label copied into each entry.
Result<std::vector<CodexWindowsHookEntry>> ParseCodexHooksJSONEntries(const std::string& source,
                                                                      const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  std::vector<CodexWindowsHookEntry> out;
  if (!doc.is_object()) return Error::New("json: hooks document is not an object");
  const json::Value* hooks = doc.Get("hooks");
  if (hooks == nullptr || hooks->is_null()) return out;
  if (!hooks->is_object()) return Error::New("json: hooks is not an object");
  std::map<std::string, std::vector<std::vector<Handler>>> events;
  for (const auto& [event, value] : hooks->as_object()) {
    std::vector<std::vector<Handler>> groups;
    // An event that does not decode is left out on its own, and the other events still count.
    if (JSONGroups(value, groups)) events[event] = std::move(groups);
  }
  Flatten(source, events, out);
  return out;
}

Result<std::vector<CodexWindowsHookEntry>> ParseCodexConfigTOMLEntries(const std::string& source,
                                                                       const std::string& text) {
  ZV_ASSIGN_OR_RETURN(harnessconfig::TOMLTable doc, harnessconfig::DecodeCodexTOML(text));
  std::vector<CodexWindowsHookEntry> out;
  auto hooks = doc.find("hooks");
  // A hooks value that is not a table gives an empty list, not an error.
  if (hooks == doc.end() || !hooks->second.IsTable()) return out;
  std::map<std::string, std::vector<std::vector<Handler>>> events;
  for (const auto& [event, value] : *hooks->second.AsTable()) {
    std::vector<std::vector<Handler>> groups;
    if (TOMLGroups(value, groups)) events[event] = std::move(groups);
  }
  Flatten(source, events, out);
  return out;
}

// Returns the first reason the command would fail, or an empty string. A Windows override is
// judged on every host, while the plain command is judged only when the host is Windows.
std::string DiagnoseCodexWindowsHook(const std::string& command, const std::string& command_windows,
                                     const std::string& codex_home, const std::string& host) {
  std::string subject = command_windows;
  if (subject.empty()) {
    if (host != "windows") return "";
    subject = command;
  }
  if (std::string path = FirstUnquotedSpacedWindowsPath(subject); !path.empty()) {
    // The path is faulty either way; this only selects the wording for a shim in the home's own
    // hooks folder.
    if (IsLegacyCodexHookShim(path, codex_home))
      return "legacy Zolvane .cmd shim path contains a space, which PowerShell-based Codex splits";
    return fmt::format("unquoted path {} contains a space and is split by the shell", QuoteGo(path));
  }
  // PowerShell runs a quoted path only behind its call operator, so a leading & passes this test
  // while a leading quote does not.
  if (strutil::HasPrefix(strutil::TrimSpace(subject), "\""))
    return "quoted executable, which PowerShell-based Codex evaluates as a string instead of running";
  if (std::string span = FirstQuotedShellExpandedSpan(subject); !span.empty())
    return fmt::format(
        "{} contains %, $ or a backtick, which cmd.exe or PowerShell expands inside double quotes",
        QuoteGo(span));
  // Reached without an override only on a Windows host, because of the early return above.
  if (command_windows.empty() && RE2::PartialMatch(subject, SingleQuoted()))
    return "POSIX single-quoted path with no commandWindows override; fails when Codex uses "
           "cmd.exe, which does not honour single quotes";
  // Last because it reads the disk, and because a path that is split or expanded would not be
  // looked up as written.
  if (std::string script = FirstMissingCodexHookScript(subject, host); !script.empty())
    return "hook script " + script + " does not exist";
  return "";
}

std::vector<std::string> InferCodexHookKits(const std::string& skills_root) {
  std::vector<std::string> out;
  if (skills_root.empty()) return out;
  std::set<std::string> taken;
  for (const ScannedCodexKit& kit : ScanCodexHookKits(ctx::Context::Background(), skills_root)) {
    // The order of the two tests matters: a kit without commands is skipped before its name is
    // recorded, so a later one of the same name that has commands is still taken.
    if (kit.Commands.empty() || !taken.insert(kit.Name).second) continue;
    out.push_back(kit.Name);
  }
  return out;
}

Error CodexHookWindowsCommandCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CodexEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCodexDisabled;
    return {};
  }
  // The home is needed even when both file paths are given, since the shim test compares against
  // it.
  auto home = DoctorHomeWithConfigFallback(CodexHome, ConfigPath);
  if (!home.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "codex_hook_windows_command: resolve codex home: " + home.error().Message();
    return {};
  }
  const std::string host = HostOS.empty() ? std::string(noderunner::HostOS()) : HostOS;
  const std::string hooks = HooksPath.empty() ? pathx::Join({*home, "hooks.json"}) : HooksPath;
  const std::string config = ConfigPath.empty() ? pathx::Join({*home, "config.toml"}) : ConfigPath;
  std::vector<std::string> problems;
  std::vector<CodexWindowsHookEntry> entries;
  bool present = false;
  using Reader = Result<std::vector<CodexWindowsHookEntry>> (*)(const std::string&, const std::string&);
  const std::pair<std::string, Reader> sources[] = {{hooks, ParseCodexHooksJSONEntries},
                                                    {config, ParseCodexConfigTOMLEntries}};
  for (const auto& [path, read] : sources) {
    auto text = fsutil::ReadFile(path);
    if (!text.ok()) {
      // A missing file is normal, as hooks may live in either one; any other read error is kept as
      // a problem.
      if (!fsutil::IsNotExist(text.error()))
        problems.push_back(fmt::format("read {}: {}", path, text.error().Message()));
      continue;
    }
    // Set before parsing, so a malformed file still counts as present.
    present = true;
    auto got = read(pathx::Base(path), *text);
    if (!got.ok()) {
      problems.push_back(fmt::format("parse {}: {}", path, got.error().Message()));
      continue;
    }
    entries.insert(entries.end(), got->begin(), got->end());
  }
  // Requiring no problems keeps an unreadable file from being reported as an absent one.
  if (!present && problems.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "neither codex hooks.json nor config.toml exists";
    return {};
  }
  std::vector<std::string> flagged;
  for (const CodexWindowsHookEntry& e : entries) {
    if (ctx.Done()) break;
    const std::string reason = DiagnoseCodexWindowsHook(e.Command, e.CommandWindows, *home, host);
    if (!reason.empty()) flagged.push_back(fmt::format("{} {}: {}: {}", e.Source, e.Event, reason, Shown(e)));
  }
  if (!flagged.empty() || !problems.empty()) {
    // Read and parse problems are listed first, while the count in the header covers only the
    // flagged commands.
    std::vector<std::string> items = problems;
    items.insert(items.end(), flagged.begin(), flagged.end());
    const std::string header =
        flagged.empty() ? "codex hook registry could not be inspected:"
                        : fmt::format("{} codex hook command(s) will not run on Windows; re-run the "
                                      "repair command to rewrite them:",
                                      flagged.size());
    out.Status = doctor::kWarn;
    out.Evidence = CodexFindingList(header, items);
    if (!flagged.empty()) {
      auto root = DoctorSkillsRoot(SkillsRoot);
      std::vector<std::string> commands;
      // A skills root that cannot be resolved is passed on as an empty string, which yields no
      // kits and so leads to the advice to edit by hand.
      for (const std::string& kit : InferCodexHookKits(root.ok() ? *root : ""))
        if (std::string c = CodexHookReinstallCommand(kit); !c.empty()) commands.push_back(c);
      out.FixCmd = strutil::Join(commands, "; ");
      if (out.FixCmd.empty())
        out.Evidence += "\nno installed Zolvane kit declares Codex hooks; edit the flagged entries by hand";
    }
    return {};
  }
  if (!entries.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} codex hook command(s) are runnable on Windows", entries.size());
    return {};
  }
  // A config file was read and parsed, but it held no command hooks.
  out.Status = doctor::kSkip;
  out.Evidence = "no codex command hooks registered";
  return {};
}

}  // namespace zv::codex
