/*
 * Supplies the side work done around a command: starting the automatic update, recording the
 * program's path in the config, choosing the skill store scope, settling runtime homes and, after
 * some commands succeed, printing a notice about legacy preferences. InstallPreRun places these in
 * the build dependencies as wrappers that call the hook already there first and stop if it fails.
 * What they need from the system comes mostly through structs of functions, many of which may be
 * left unset. The path is recorded only after a chain of checks on the running program, and is
 * written under the config lock.
 */
#include "cli/app/prerun.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <set>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/term/capabilities.h"
#include "install/checks/legacyprefs.h"
#include "install/skillstore/mode.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "state/config/config.h"

namespace zv::app {
namespace {

// A supplied lookup replaces the process environment entirely; there is no fallback for names it
// lacks. Unset and empty both come back as "".
std::string EnvOf(const autoupdate::Getenv& env, const std::string& name) {
  std::optional<std::string> v = env ? env(name) : zv::env::Lookup(name);
  return v.value_or("");
}

Result<std::string> ProcExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New("cannot read the running program's path");
  // readlink adds no terminating zero, so the length it returned bounds the string.
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> SearchPath(const std::string& name) {
  const std::optional<std::string> path = env::Lookup("PATH");
  if (!path) return Error::New("exec: " + name + ": not found in $PATH");
  for (const std::string& dir : strutil::Split(*path, ":")) {
    // An empty PATH entry stands for the current directory.
    const std::string cand = pathx::Join({dir.empty() ? "." : dir, name});
    if (::access(cand.c_str(), X_OK) == 0) {
      // Directories can carry the execute bit too, so access alone would accept a folder of that
      // name.
      auto info = fsutil::Stat(cand);
      if (info.ok() && !info->IsDir()) return cand;
    }
  }
  return Error::New("exec: " + name + ": not found in $PATH");
}

Result<std::string> Realpath(const std::string& p) {
  // With a null buffer realpath allocates the result, which has to be freed after the copy. The
  // call fails for a path that does not exist.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Error::New("cannot resolve " + p);
  std::string out(r);
  ::free(r);
  return out;
}

std::vector<std::string> CommandWords(const cmdtree::Command& cmd) {
  return strutil::Split(cmd.CommandPath(), " ");
}

bool FoldsCase(const std::string& os) { return os == "windows" || os == "darwin"; }

bool SamePath(const std::string& a, const std::string& b, const std::string& os) {
  if (FoldsCase(os)) return strutil::ToLower(a) == strutil::ToLower(b);
  return a == b;
}

// Failures of these steps are never the user's concern; they are dropped.
template <typename F>
void Guarded(F&& f) {
  // Only exceptions are absorbed here; a returned Error has to be dropped by f itself.
  try {
    f();
  } catch (const std::exception&) {
  } catch (...) {
  }
}

struct HomeWritingRule {
  // True: the command counts only with global scope. False leaves the decision for project scope
  // to CommandWritesRuntimeHomes.
  bool needs_global;
};

// The keys must match what CommandPathBelowRoot returns: words joined by single spaces, without
// the root's name.
const std::map<std::string, HomeWritingRule>& HomeWritingCommands() {
  static const std::map<std::string, HomeWritingRule> k = {
      {"update", {false}},     {"onboard", {true}},     {"kit init", {true}},
      {"kit install", {true}}, {"kit refresh", {true}}, {"kit uninstall", {true}},
  };
  return k;
}

// Turns f into a step that wraps an existing hook. The previous hook runs first and its error
// skips f; f returns nothing, so it cannot fail the command through an Error.
cmdtree::PreRunStep Step(
    std::function<void(cmdtree::Command&, const std::vector<std::string>&)> f) {
  return [f = std::move(f)](cmdtree::RunFunc previous) -> cmdtree::RunFunc {
    return [previous, f](cmdtree::Command& cmd, const std::vector<std::string>& args) -> Error {
      if (previous) {
        if (Error e = previous(cmd, args)) return e;
      }
      f(cmd, args);
      return {};
    };
  };
}

}  // namespace

TriggerDeps DefaultTriggerDeps() {
  TriggerDeps d;
  d.Executable = ProcExe;
  d.StderrTTY = [] { return term::DetectTTY(2); };
  d.Now = [] { return std::chrono::system_clock::now(); };
  // Copies the collected facts into the updater's options and adds the function that spawns the
  // process. Replacing this member lets the trigger be exercised without reaching the updater's
  // real spawn.
  d.MaybeRun = [](const TriggerRun& run) {
    autoupdate::TriggerOptions o;
    o.Input = run.Input;
    o.StderrTTY = run.StderrTTY;
    o.Stderr = run.Err;
    o.Now = run.Now;
    o.ParentPID = run.PID;
    o.Spawn = autoupdate::SpawnDetached;
    autoupdate::MaybeRun(o);
  };
  return d;
}

CLIPathBackfillDeps DefaultCLIPathBackfillDeps() {
  CLIPathBackfillDeps d;
  d.Executable = ProcExe;
  d.LookPath = SearchPath;
  d.TempDir = [] {
    return env::TempDir();
  };
  return d;
}

SetSkillStoreScope DefaultSetSkillStoreScope() {
  return
      [](const SkillStoreScope& s) { (void)skillstore::SetOperationScope(s.Global, s.ProjectDir); };
}

// Any text other than blank or "dev" counts as a release, pre-release labels included.
bool ReleaseVersion(const std::string& version) {
  std::string_view v = strutil::TrimSpace(version);
  return !v.empty() && v != "dev";
}

bool ManagedInstallPath(const std::string& path) {
  // Whole path elements are compared, after backslashes become slashes: "/opt/homebrew/bin/zv"
  // matches, "/opt/homebrew-tools/zv" does not. Only "go-build" is matched as a prefix, so that
  // numbered build folders are caught.
  for (const std::string& part : strutil::Split(strutil::ReplaceAll(path, "\\", "/"), "/")) {
    const std::string l = strutil::ToLower(part);
    if (l == "scoop" || l == "cellar" || l == "homebrew" || l == "linuxbrew" ||
        strutil::HasPrefix(l, "go-build"))
      return true;
  }
  return false;
}

// Expects path to be absolute with its links already resolved, as PersistentZVExecutable passes
// it. The folder is resolved here to match; otherwise a temporary folder reached through a link
// would not be recognised as containing the program.
bool PathUnder(const std::string& path, const std::string& folder, const std::string& os) {
  std::string dir = folder;
  if (auto r = Realpath(folder); r.ok()) dir = *r;
  if (!pathx::IsAbs(dir)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return false;
    dir = pathx::Join({buf, dir});
  }
  std::string p = path;
  if (FoldsCase(os)) {
    dir = strutil::ToLower(dir);
    p = strutil::ToLower(p);
  }
  auto rel = pathx::Rel(dir, p);
  if (!rel.ok()) return false;
  // The slash in "../" matters: a relative path such as "..cache/zv" begins with two dots but
  // still lies inside the folder.
  return *rel == "." || (*rel != ".." && !strutil::HasPrefix(*rel, "../"));
}

// Returns the link-free path of the running program if it looks like a lasting install: named zv,
// outside the temporary folder, not in a package manager's or build folder, and the same file that
// a PATH search finds. The first test that fails ends the search with an error.
Result<std::string> PersistentZVExecutable(const CLIPathBackfillDeps& deps) {
  if (!deps.Executable) return Error::New("no program path");
  auto exe = deps.Executable();
  if (!exe.ok()) return exe.error();
  if (strutil::TrimSpace(*exe).empty()) return Error::New("blank program path");
  // Links are resolved before the name test, so the target's name counts: a link called zv to a
  // file with another name is refused.
  auto candidate = Realpath(*exe);
  if (!candidate.ok()) return candidate.error();
  std::string base = pathx::Base(*candidate);
  if (deps.OS == "windows") base = strutil::ToLower(base);
  if (base != "zv" && base != "zv.exe") return Error::New("the program is not named zv");
  const std::string tmp(strutil::TrimSpace(deps.TempDir ? deps.TempDir() : ""));
  if (!tmp.empty() && PathUnder(*candidate, tmp, deps.OS))
    return Error::New("the program lies in the temporary folder");
  if (ManagedInstallPath(*candidate)) return Error::New("the program is a managed copy");
  if (!deps.LookPath) return Error::New("no PATH search");
  auto found = deps.LookPath("zv");
  if (!found.ok()) return found.error();
  auto resolved = Realpath(*found);
  if (!resolved.ok()) return resolved.error();
  // Both sides are resolved, so a link to this program on PATH is accepted.
  if (!SamePath(*resolved, *candidate, deps.OS))
    return Error::New("the zv on PATH is another program");
  return *candidate;
}

Error BackfillCLIPathErr(const CLIPathBackfillDeps& deps) {
  // Tested before the config is located, so a CI run or disabled updates leave the file unread.
  if (autoupdate::InCI(deps.Getenv) || autoupdate::Disabled(deps.Getenv)) return {};
  const std::string zh(strutil::TrimSpace(EnvOf(deps.Getenv, "ZOLVANE_HOME")));
  auto path = zh.empty() ? config::DefaultConfigPath() : config::ConfigPathForZolvaneHome(zh);
  if (!path.ok()) return path.error();
  if (!fsutil::Stat(*path).ok()) return {};  // the back-fill never creates the file
  auto cfg = config::LoadConfig(*path);
  if (!cfg.ok()) return cfg.error();
  // A first look without the lock, which spares the program checks and the locking once a path is
  // recorded.
  if (!strutil::TrimSpace(cfg->Updates.CLIPath).empty()) return {};
  auto exe = PersistentZVExecutable(deps);
  // An unsuitable program is an ordinary outcome, not a failure, so the reason is dropped.
  if (!exe.ok()) return {};
  // One leaf edit under the file's lock: the user's comments and layout
  // stay as they are.
  return config::WithConfigLock(*path, [&]() -> Error {
    // Another process may have filled the value since the first look, so it is read again under
    // the lock. The error returned below leaves before anything is written.
    auto fresh = config::LoadConfig(*path);
    if (!fresh.ok()) return fresh.error();
    if (!strutil::TrimSpace(fresh->Updates.CLIPath).empty())
      return Error::New("updates.cli_path already set");
    auto text = fsutil::ReadFile(*path);
    if (!text.ok()) return text.error();
    auto edited =
        config::UpsertConfigLeaf(*text, {"updates", "cli_path"}, yamlx::Node::String(*exe));
    if (!edited.ok()) return edited.error();
    return config::WriteConfigDocument(*path, *edited);
  });
}

void RunAutoUpdateTrigger(cmdtree::Command& cmd, const TriggerDeps& deps) {
  try {
    if (!deps.MaybeRun) return;
    const flags::UniversalFlags uf = flags::FromCmd(cmd);
    TriggerRun run;
    run.Input.Words = CommandWords(cmd);
    run.Input.JSON = uf.JSON;
    run.Input.Quiet = uf.Quiet;
    run.Input.Env = deps.Getenv;
    // A failed lookup leaves ProgramPath at its default and the trigger still goes ahead.
    if (deps.Executable) {
      if (auto exe = deps.Executable(); exe.ok()) run.Input.ProgramPath = *exe;
    }
    run.StderrTTY = deps.StderrTTY ? deps.StderrTTY() : false;
    run.Err = &cmd.ErrOrStderr();
    run.Now = deps.Now ? deps.Now() : std::chrono::system_clock::now();
    // This process's own id; the default MaybeRun hands it on as ParentPID.
    run.PID = static_cast<int>(::getpid());
    deps.MaybeRun(run);
  } catch (const std::exception& e) {
    autoupdate::LogDebug("auto-update: trigger hook recovered from panic", "panic", e.what());
  } catch (...) {
    autoupdate::LogDebug("auto-update: trigger hook recovered from panic", "panic", "unknown fault");
  }
}

void BackfillCLIPathStep(cmdtree::Command& cmd, const std::string& version,
                         const CLIPathBackfillDeps& deps) {
  Guarded([&] {
    // Development builds stop here, so their path is not recorded.
    if (!ReleaseVersion(version) || !deps.Executable) return;
    auto exe = deps.Executable();
    if (!exe.ok()) return;
    autoupdate::TriggerInput in;
    in.Words = CommandWords(cmd);
    in.JSON = flags::FromCmd(cmd).JSON;
    in.Env = deps.Getenv;
    in.ProgramPath = *exe;
    // The path is recorded only for runs that the updater's own rules would let trigger an update.
    if (!autoupdate::ShouldTrigger(in)) return;
    (void)BackfillCLIPathErr(deps);
  });
}

// The first match wins: a true --global, then --scope global, then --project-dir. Given both
// --global and --project-dir, the folder is ignored. The type tests pass over flags that share a
// name but hold another kind of value.
SkillStoreScope CommandSkillStoreScope(cmdtree::Command& cmd) {
  if (cmdtree::Flag* g = cmd.LookupFlag("global");
      g != nullptr && g->Value->Type() == "bool" && g->Value->String() == "true")
    return {true, ""};
  if (cmdtree::Flag* s = cmd.LookupFlag("scope"); s != nullptr && s->Value->String() == "global")
    return {true, ""};
  if (cmdtree::Flag* p = cmd.LookupFlag("project-dir");
      p != nullptr && p->Value->Type() == "string")
    return {false, p->Value->String()};
  return {};
}

std::string CommandPathBelowRoot(const cmdtree::Command& cmd) {
  std::vector<std::string> words = CommandWords(cmd);
  // "zv kit init" yields "kit init"; the root alone yields "".
  if (words.size() <= 1) return "";
  return strutil::Join(std::vector<std::string>(words.begin() + 1, words.end()), " ");
}

// Tells whether the target and runtime flags leave this runtime selected. A missing or empty flag
// sets no limit, but each one with a value must name the runtime. The runtime argument has to be
// lower case, since only the flag's parts are lowered.
bool CommandMayTargetRuntime(cmdtree::Command& cmd, std::string_view runtime) {
  const bool is_update = CommandPathBelowRoot(cmd) == "update";
  for (const char* name : {"target", "runtime"}) {
    cmdtree::Flag* f = cmd.LookupFlag(name);
    // For update an untouched flag is ignored; for other commands its default value counts as a
    // choice.
    if (f == nullptr || (is_update && !f->Changed)) continue;
    std::string v(strutil::TrimSpace(f->Value->String()));
    // List values may print in brackets: "[a, b]" becomes "a, b", then splits into "a" and " b",
    // which is trimmed before comparing.
    if (strutil::HasPrefix(v, "[")) v.erase(0, 1);
    if (strutil::HasSuffix(v, "]")) v.pop_back();
    if (v.empty()) continue;
    bool named = false;
    for (const std::string& part : strutil::Split(v, ",")) {
      if (strutil::ToLower(strutil::TrimSpace(part)) == runtime) named = true;
    }
    if (!named) return false;
  }
  return true;
}

bool CommandWritesRuntimeHomes(cmdtree::Command& cmd, const std::vector<std::string>& args,
                               const HomeSettleDeps& deps) {
  const std::string path = CommandPathBelowRoot(cmd);
  auto rule = HomeWritingCommands().find(path);
  if (rule == HomeWritingCommands().end()) return false;
  const SkillStoreScope scope = CommandSkillStoreScope(cmd);
  if (rule->second.needs_global && !scope.Global) return false;
  // A project-scope update counts only if the wizard callback says so; without a callback the
  // answer is no.
  if (path == "update" && !scope.Global)
    return deps.RunsUnifiedWizard && deps.RunsUnifiedWizard(cmd, args);
  return true;
}

void ApplyRuntimeHomeSettles(cmdtree::Command& cmd, const std::vector<std::string>& args,
                             const HomeSettleDeps& deps) {
  if (deps.Runtimes.empty() || !CommandWritesRuntimeHomes(cmd, args, deps)) return;
  for (const RuntimeHomeSettle& home : deps.Runtimes) {
    if (!home.Settle || !CommandMayTargetRuntime(cmd, home.Runtime)) continue;
    std::optional<HomeSettled> r = home.Settle();
    // An empty result means there is nothing to report for this home.
    if (!r) continue;
    // The envelope notice is added in every mode; the plain line below is held back for JSON and
    // quiet runs.
    render::AddEnvelopeNotice(r->Code, r->Notice, r->Details);
    const flags::UniversalFlags uf = flags::FromCmd(cmd);
    if (!uf.JSON && !uf.Quiet) (void)cmd.ErrOrStderr().Write("[i] " + r->Notice + "\n");
  }
}

void WriteLegacyPrefsNotice(io::Writer& w) {
  doctor::CheckResult r;
  checks::LegacyPrefsCheck check;
  // An error from the check ends the notice silently, so it cannot turn a finished command into a
  // failed one.
  if (check.Run(ctx::Context::Background(), r)) return;
  if (r.Status != "warn" || r.FixCmd.empty()) return;
  (void)w.Write("\n[!] " + r.Evidence + "\n    Run: " + r.FixCmd + "\n");
}

void AttachLegacyPrefsNotice(cmdtree::Command& cmd) {
  // The old hook is kept and runs first; if it fails, no notice is printed. Attaching twice would
  // print the notice twice.
  cmdtree::RunFunc previous = cmd.PostRun;
  cmd.PostRun = [previous](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    if (previous) {
      if (Error e = previous(c, args)) return e;
    }
    WriteLegacyPrefsNotice(c.ErrOrStderr());
    return {};
  };
}

void AttachLegacyPrefsNoticeToSubcommand(cmdtree::Command& parent, const std::string& name) {
  std::vector<cmdtree::Command*> children = parent.Commands();
  // Sorts a local list, leaving the parent's order alone. Among equal names the earliest child
  // wins, and an unknown name changes nothing.
  std::stable_sort(children.begin(), children.end(),
                   [](cmdtree::Command* a, cmdtree::Command* b) { return a->Name() < b->Name(); });
  for (cmdtree::Command* c : children) {
    if (c->Name() == name) {
      AttachLegacyPrefsNotice(*c);
      return;
    }
  }
}

// The lambdas hold copies of the dependencies and version, because they run long after this call
// has returned. An unset member of pre disables its own work without removing the step.
void InstallPreRun(cmdtree::BuildDeps& deps, const std::string& version, PreRunDeps pre) {
  deps.AutoUpdateTrigger =
      Step([t = pre.Trigger](cmdtree::Command& cmd, const std::vector<std::string>&) {
        RunAutoUpdateTrigger(cmd, t);
      });
  deps.CLIPathBackfill =
      Step([b = pre.Backfill, version](cmdtree::Command& cmd, const std::vector<std::string>&) {
        BackfillCLIPathStep(cmd, version, b);
      });
  deps.SkillStoreScope =
      Step([set = pre.SetScope](cmdtree::Command& cmd, const std::vector<std::string>&) {
        Guarded([&] {
          SkillStoreScope scope = CommandSkillStoreScope(cmd);
          if (set) set(scope);
        });
      });
  deps.RuntimeHomeSettle =
      Step([h = pre.Homes](cmdtree::Command& cmd, const std::vector<std::string>& args) {
        Guarded([&] { ApplyRuntimeHomeSettles(cmd, args, h); });
      });
  // The notice follows a successful setup, update or kit init. It hangs off
  // the root's persistent post-run, which runs only after the command
  // succeeded, so the kit group's children need not be built at start.
  auto previous_after = deps.AfterChildren;
  // The earlier callback is captured by value before being replaced, since calling
  // deps.AfterChildren from inside would recurse. It also runs first, so a post-run hook it
  // installs is picked up as prev.
  deps.AfterChildren = [previous_after](cmdtree::Command& root) {
    if (previous_after) previous_after(root);
    cmdtree::RunFunc prev = root.PersistentPostRun;
    root.PersistentPostRun = [prev](cmdtree::Command& cmd,
                                    const std::vector<std::string>& args) -> Error {
      if (prev) {
        if (Error e = prev(cmd, args)) return e;
      }
      static const std::set<std::string, std::less<>> kLifecycle = {"setup", "update", "kit init"};
      if (kLifecycle.count(CommandPathBelowRoot(cmd)) != 0)
        WriteLegacyPrefsNotice(cmd.ErrOrStderr());
      return {};
    };
  };
}

}  // namespace zv::app
