/*
 * Finds out whether the Node runner named by Claude Code hooks can be started, for hooks in
 * settings.json and for hooks declared by installed plugins. The native check decodes the settings
 * into plain command strings and passes them through a series of tests, from pinned paths that are
 * broken to a lookup of node on PATH. The plugin check collects the proven kits whose hooks run a
 * bare node and then does the same lookup. Both use the wider resolver only after PATH has failed,
 * and both report through the CheckResult while returning an empty Error.
 */
#include "adapters/claude_code/doctor_noderunner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "install/doctor/kitdir.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/noderunner/resolve.h"
#include "platform/procx/procx.h"

namespace zv::claude_code {

std::string NodeProgramName() { return "node"; }

namespace {

std::string Lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The command that installs the hooks kit again over the native delivery.
std::string ReinstallCommand() {
  return kitguidance::LifecycleCommand("zv kit init", "torvik",
                                       {"--target", "claude-code", "--force"});
}

// Accepts Unix and Windows forms on any platform. A drive letter needs a separator after the
// colon: C:/node.exe is absolute, C:node.exe is not.
bool IsAbsoluteRunner(const std::string& p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

// stat follows links, so a dangling symlink counts as missing, and so does a directory. The
// execute bit is not looked at.
bool DefaultExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> DefaultLookPath(const std::string& name) { return procx::LookPath(name); }

// The settings.json members the check reads, with Go-like typing: null is
// absence, a member of the wrong type fails the decode.
struct ClaudeSettings {
  SettingsHooks Hooks;
  std::string StatusLine;
};

// Flattens each event's groups into one list of command strings and drops the grouping. The first
// member of a wrong type ends the decode with an error that names the event.
Result<ClaudeSettings> DecodeSettings(const std::string& text) {
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  if (!doc.is_object()) return Error::New("json: settings is not an object");
  ClaudeSettings out;
  if (const json::Value* hooks = doc.Get("hooks"); hooks != nullptr && !hooks->is_null()) {
    if (!hooks->is_object()) return Error::New("json: hooks is not an object");
    for (const auto& [event, groups] : hooks->as_object()) {
      std::vector<std::string> commands;
      if (!groups.is_null()) {
        if (!groups.is_array()) return Errorf("json: hooks.{} is not a list", event);
        for (const json::Value& g : groups.as_array()) {
          if (g.is_null()) continue;
          if (!g.is_object()) return Errorf("json: a group of {} is not an object", event);
          const json::Value* hs = g.Get("hooks");
          if (hs == nullptr || hs->is_null()) continue;
          if (!hs->is_array()) return Errorf("json: hooks of a {} group is not a list", event);
          for (const json::Value& h : hs->as_array()) {
            if (h.is_null()) continue;
            if (!h.is_object()) return Errorf("json: a handler of {} is not an object", event);
            const json::Value* c = h.Get("command");
            if (c != nullptr && !c->is_null() && !c->is_string())
              return Errorf("json: a command of {} is not a string", event);
            // Arguments are checked for type but not kept, so later tests see the command string
            // alone.
            if (const json::Value* a = h.Get("args"); a != nullptr && !a->is_null()) {
              if (!a->is_array()) return Errorf("json: args of {} is not a list", event);
              for (const json::Value& w : a->as_array())
                if (!w.is_string() && !w.is_null())
                  return Errorf("json: an argument of {} is not a string", event);
            }
            // A handler without a command is kept as an empty string, which none of the runner
            // tests match.
            commands.push_back(c != nullptr && c->is_string() ? c->as_string() : "");
          }
        }
      }
      out.Hooks.Events.emplace_back(event, std::move(commands));
    }
  }
  if (const json::Value* sl = doc.Get("statusLine"); sl != nullptr && !sl->is_null()) {
    if (!sl->is_object()) return Error::New("json: statusLine is not an object");
    const json::Value* c = sl->Get("command");
    if (c != nullptr && !c->is_null()) {
      if (!c->is_string()) return Error::New("json: statusLine.command is not a string");
      out.StatusLine = c->as_string();
    }
  }
  return out;
}

}  // namespace

// Splits on blanks outside quotes and removes the quotes. A command of "/opt/my tools/node" in
// quotes followed by run.js gives two tokens, the first with its space intact. Backslashes are
// ordinary characters, so Windows paths survive; an empty pair of quotes yields no token, and an
// unclosed quote runs to the end.
std::vector<std::string> HookCommandTokens(const std::string& command) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      // The character is remembered so that the other kind of quote inside is kept as text.
      quote = c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool IsNodeRunner(const std::string& text) {
  std::string s = Slashes(std::string(strutil::TrimSpace(text)));
  const size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = Lower(s);
  return s == "node" || s == "node.exe";
}

// Matches a runner in any position, not just the first, so env A=1 node run.js counts as using
// Node.
bool CommandUsesNodeRunner(const std::string& command) {
  if (IsNodeRunner(command)) return true;
  for (const std::string& t : HookCommandTokens(command))
    if (IsNodeRunner(t)) return true;
  return false;
}

bool SettingsUseNodeRunner(const SettingsHooks& hooks) {
  for (const auto& [event, commands] : hooks.Events)
    for (const std::string& c : commands)
      if (CommandUsesNodeRunner(c)) return true;
  return false;
}

// Returns the full commands, as written and without repeats, in which the whole text or one token
// ends in /.claude/node. The leading slash is part of the suffix, so a plain .claude/node does not
// match while $HOME/.claude/node does.
std::vector<std::string> FindClaudeNodeShimCommands(const SettingsHooks& hooks) {
  auto is_shim = [](const std::string& text) {
    std::string s = text;
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.pop_back();
    s = Lower(Slashes(s));
    return strutil::HasSuffix(s, "/.claude/node");
  };
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [event, commands] : hooks.Events) {
    for (const std::string& c : commands) {
      // The whole command is tried as well as its tokens, because an entry may be nothing but a
      // path.
      bool hit = is_shim(c);
      for (const std::string& t : HookCommandTokens(c)) hit = hit || is_shim(t);
      if (hit && seen.insert(c).second) out.push_back(c);
    }
  }
  return out;
}

// Looks at the program position of each hook and of the status line and returns the absolute Node
// paths that will not hold. A bare node is passed over, since it depends on PATH and is tested by
// the callers' later steps. The exists function must be set, because it is called without a test
// for emptiness.
std::vector<std::string> FindBrokenRegisteredRunners(const SettingsHooks& hooks,
                                                     const std::string& status_line,
                                                     const ExistsTestFn& exists) {
  std::vector<std::string> commands;
  for (const auto& [event, list] : hooks.Events) commands.insert(commands.end(), list.begin(), list.end());
  if (!strutil::TrimSpace(status_line).empty()) commands.push_back(status_line);
  std::vector<std::string> out;
  std::set<std::string> examined;
  for (const std::string& c : commands) {
    auto tokens = HookCommandTokens(c);
    // Without tokens the command is blank or just empty quotes; the trimmed text then fails the
    // runner test and is skipped.
    std::string candidate = tokens.empty() ? std::string(strutil::TrimSpace(c)) : tokens[0];
    if (!IsNodeRunner(candidate) || !IsAbsoluteRunner(candidate)) continue;
    // Paths are remembered before they are tested, so ten hooks pinned to one runner cost one
    // existence test and give at most one entry.
    if (!examined.insert(candidate).second) continue;
    bool broken = false;
    // A path through fnm's per-shell folder is broken even while the file exists, as it belongs to
    // one shell session. Whole path elements are compared, so a folder that merely contains the
    // word does not count.
    for (const std::string& el : strutil::Split(Slashes(candidate), "/"))
      if (Lower(el) == "fnm_multishells") broken = true;
    if (!broken) broken = !exists(candidate);
    if (broken) out.push_back(candidate);
  }
  return out;
}

// True for a command that is the word node and nothing else, apart from case, outer blanks and an
// .exe ending. Text with a path separator or with arguments, such as node run.js, is not bare.
bool IsBareNodeCommand(const std::string& command) {
  const std::string s(strutil::TrimSpace(command));
  if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos) return false;
  const std::string l = Lower(s);
  return l == "node" || l == "node.exe";
}

// The tests run in a fixed order and the first that applies sets the result, so a later one may
// rely on the earlier ones having passed. PATH comes last because it says nothing about commands
// that name a runner by path.
Error NativeHookNodeRunnerCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  std::string home = ClaudeHome;
  if (home.empty()) {
    auto h = framework::ResolveClaudeHomeFromEnv();
    if (!h.ok()) {
      out.Status = doctor::kFail;
      out.Evidence = Errorf("native_hook_node_runner: resolve home: {}", h.error()).Message();
      return {};
    }
    home = *h;
  }
  const std::string path = pathx::Join({home, "settings.json"});
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) {
    // No settings file means no native hooks, which is a skip; a file that exists but cannot be
    // read is a failure.
    if (fsutil::IsNotExist(text.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = fmt::format("{} not found — Claude Code settings hooks not configured", path);
    } else {
      out.Status = doctor::kFail;
      out.Evidence = fmt::format("read {}: {}", path, text.error().Message());
    }
    return {};
  }
  auto settings = DecodeSettings(*text);
  if (!settings.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format("parse {}: {}", path, settings.error().Message());
    return {};
  }
  // The injected function replaces the real file test when set, and the default fills in
  // otherwise, so the finder below always gets a callable one.
  const ExistsTestFn exists = ExistsFn ? ExistsFn : DefaultExists;
  // Comes before the test for empty hooks because the status line is examined too: settings
  // without hooks can still pin a runner that is gone.
  auto broken = FindBrokenRegisteredRunners(settings->Hooks, settings->StatusLine, exists);
  if (!broken.empty()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format(
        "Claude settings hooks pin a Node runner that is missing or per-shell ({}). Every "
        "Zolvane hook, including the privacy and secret guards, fails open until it is "
        "re-registered. Re-run zv update --target claude-code from a shell where node resolves "
        "to a stable install.",
        strutil::Join(broken, ", "));
    out.FixCmd = "zv update --target claude-code";
    return {};
  }
  if (settings->Hooks.Empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "Claude settings.json has no hooks";
    return {};
  }
  // Must precede the PATH lookup. A command such as $HOME/.claude/node run.js is not absolute, so
  // the test above passes it, and it counts as a Node runner, so a node found on PATH would turn
  // the check green.
  auto shims = FindClaudeNodeShimCommands(settings->Hooks);
  if (!shims.empty()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format(
        "Claude settings hook command resolves to a nonexistent .claude/node shim ({}). Re-run "
        "zv update --target claude-code so Zolvane writes an absolute Node runner.",
        strutil::Join(shims, ", "));
    out.FixCmd = ReinstallCommand();
    return {};
  }
  if (!SettingsUseNodeRunner(settings->Hooks)) {
    out.Status = doctor::kSkip;
    out.Evidence = "Claude settings hooks do not invoke a Node runner";
    return {};
  }
  const std::string node = NodeProgramName();
  // Searches the PATH of the doctor process itself, unless a replacement lookup is set.
  auto found = LookPathFn ? LookPathFn(node) : DefaultLookPath(node);
  if (found.ok()) {
    out.Status = doctor::kOK;
    out.Evidence = "Claude hook Node runner available on PATH: " + *found;
    return {};
  }
  // Tried only after PATH has failed. It separates a machine where no Node is found, which fails,
  // from one where Node exists but Claude Code may not see it, which warns.
  auto resolved = ResolveFn ? ResolveFn() : noderunner::Resolve();
  // Set ahead of the branch so that both outcomes carry the same command.
  out.FixCmd = ReinstallCommand();
  if (!resolved.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = fmt::format(
        "{} not found on PATH — Claude Code Zolvane hooks require Node.js. Install Node and "
        "re-run zv update --target claude-code.",
        node);
    return {};
  }
  out.Status = doctor::kWarn;
  out.Evidence = fmt::format(
      "{} not found on PATH — Claude Code's hook command resolves node through its own "
      "inherited PATH and will not see the version-manager shim at {}. Add Node to PATH (or "
      "make it visible to Claude Code's launch environment), then re-run zv update --target "
      "claude-code.",
      node, *resolved);
  return {};
}

// Walks the plugin root, keeps proven kits whose declared hooks run a bare node, and asks once
// whether node can be found. It warns at worst when node is missing; a failure is reserved for a
// home that cannot be resolved or a root that cannot be read.
Error PluginHookNodeRunnerCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  std::string root = InstallRoot;
  // Same order as in the kit checks: the field, then the variable, then the user's plugins folder.
  if (root.empty()) root = env::Get("ZOLVANE_PLUGIN_DIR");
  if (root.empty()) {
    auto home = framework::UserHome();
    if (!home.ok()) {
      out.Status = doctor::kFail;
      out.Evidence = Errorf("plugin_hook_node_runner: resolve home: {}", home.error()).Message();
      return {};
    }
    root = framework::UserPluginsRoot(*home);
  }
  auto entries = framework::ReadDirSorted(root);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = fmt::format(
          "plugin install root {} does not exist — no plugin-mode hooks to check", root);
    } else {
      out.Status = doctor::kFail;
      out.Evidence = fmt::format("read plugin install root: {}", entries.error().Message());
    }
    return {};
  }
  std::vector<std::string> names;
  for (const framework::DirEntry& e : *entries) {
    if (ctx.Done()) break;
    if (!e.is_dir || e.name == ".claude-plugin" || e.name == ".codex-plugin") continue;
    const std::string dir = pathx::Join({root, e.name});
    // Folders that cannot prove their origin are left out, so hooks of other products' plugins do
    // not affect the result.
    if (!doctor::ZolvanePluginDir(e.name, dir).Proven) continue;
    auto commands = doctor::LoadDeclaredHooks(dir);
    // A kit whose hooks cannot be loaded is passed over here and does not change the status.
    if (!commands.ok()) continue;
    // One bare command is enough to list the kit, and each kit is listed once however many it has.
    if (std::any_of(commands->begin(), commands->end(), IsBareNodeCommand)) names.push_back(e.name);
  }
  if (names.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no installed Zolvane plugin uses a bare exec-form node hook runner";
    return {};
  }
  std::sort(names.begin(), names.end());
  const std::string list = strutil::Join(names, ", ");
  const std::string node = NodeProgramName();
  auto found = LookPathFn ? LookPathFn(node) : DefaultLookPath(node);
  if (found.ok()) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format(
        "Zolvane plugin hooks use a bare exec-form node runner ({}); node resolves to {} on PATH",
        list, *found);
    return {};
  }
  // Holds for both branches below; the resolver changes the wording, not the status.
  out.Status = doctor::kWarn;
  // Begins with a blank because it is glued straight after the closing full stop of both messages.
  static constexpr const char* kTail =
      " Claude Code plugin hooks may fail to start if it cannot resolve node from its launch "
      "PATH. Install Node.js on the system PATH, or switch to native delivery (zv kit init "
      "--target claude-code).";
  auto resolved = ResolveFn ? ResolveFn() : noderunner::Resolve();
  if (!resolved.ok()) {
    out.Evidence = fmt::format(
        "{} not found on PATH but installed Zolvane plugin hooks use a bare exec-form node "
        "runner ({}).{}",
        node, list, kTail);
  } else {
    // Names the runner that was found, so the user learns that Node is installed and that just its
    // place outside PATH is the trouble.
    out.Evidence = fmt::format(
        "{} not found on PATH (only reachable via a non-PATH fallback such as an nvm/asdf/mise "
        "shim at {}) but installed Zolvane plugin hooks use a bare exec-form node runner ({}).{}",
        node, *resolved, list, kTail);
  }
  return {};
}

}  // namespace zv::claude_code
