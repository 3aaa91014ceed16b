// The project scope of the config commands: reading it, the notes about
// ignored markers and configs, the refusals of project writes, the write
// target and the typed failures of the package.

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/flags/flags.h"
#include "cli/render/diagnostic.h"
#include "commands/configcmd/configcmd.h"
#include "commands/configcmd/internal.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/file.h"

namespace zv::configcmd {

using projectroot::ProjectScope;

namespace detail {
namespace {

Result<std::string> UserHome() {
  std::string h = env::UserHome();
  if (h.empty()) return Error::New("$HOME is not defined");
  return h;
}

std::string CommandName(std::string_view command) {
  return command.empty() ? "config prefs" : std::string(command);
}

bool Superuser() { return ::geteuid() == 0; }

std::string OwnerCause(int64_t uid) {
  return fmt::format("it is owned by uid {}, not by you or root", uid);
}

std::string SkippedMarkerCause(const ProjectScope& s) {
  if (s.SkippedOwner < 0) return "its .zolvane is a link or its owner is not trusted";
  return OwnerCause(s.SkippedOwner);
}

std::string UntrustedConfigCause(const ProjectScope& s) {
  if (s.UntrustedConfigDir) {
    if (s.UntrustedConfigOwner < 0) return "its .zolvane is a link or not a directory";
    return fmt::format("its .zolvane is owned by uid {}, not by you or root",
                       s.UntrustedConfigOwner);
  }
  if (s.UntrustedConfigOwner < 0) return "its .zolvane is a link or its owner is not trusted";
  return OwnerCause(s.UntrustedConfigOwner);
}

std::string AsOwnerStep(int64_t uid, const std::string& path) {
  return fmt::format(
      "re-run the same command as the user with uid {}, who owns {} (drop sudo, switch to that "
      "user, or use docker exec --user {} in a container)",
      uid, path, uid);
}

constexpr std::string_view kUserScopeStep =
    "or keep the value in your own user config: re-run the same command with --scope user";

std::vector<std::string> UntrustedMarkerSteps(bool write, const ProjectScope& s) {
  const std::string dir = projectroot::MarkerProjectDir(s.SkippedMarker);
  const std::string owner_step = AsOwnerStep(s.SkippedOwner, s.SkippedMarker);
  if (write && Superuser()) {
    return {owner_step + ", from inside " + dir, std::string(kUserScopeStep)};
  }
  std::vector<std::string> steps = {
      "cd " + dir +
          " and re-run the same command (a marker in the working directory is always used)",
      "or " + owner_step};
  if (write) steps.emplace_back(kUserScopeStep);
  return steps;
}

std::vector<std::string> UntrustedConfigSteps(const ProjectScope& s) {
  std::vector<std::string> steps = {
      "inspect " + pathx::Join({s.Root, ".zolvane"}) +
      "; if you did not put it there, remove it (or ask its owner or root to) and re-run the same "
      "command"};
  if (s.UntrustedConfigOwnsCwd) {
    steps.push_back("or, if you trust it, cd " + s.Root +
                    " and re-run the same command (a config in the working directory is always "
                    "used)");
  }
  return steps;
}

std::vector<std::string> RootProjectWriteSteps(int64_t owner, const std::string& path) {
  return {AsOwnerStep(owner, path), std::string(kUserScopeStep)};
}

Error Refusal(const std::string& text, std::string reason, std::vector<std::string> steps) {
  return Error::New(text)
      .WithPublicSummary(render::RedactDisclosed(text))
      .WithPublicHint(strutil::Join(steps, "; "))
      .WithJSONCode("conflict")
      .WithRemediation(std::move(reason), std::move(steps));
}

Error UntrustedMarkerError(std::string_view command, const ProjectScope& s) {
  return Refusal(CommandName(command) + ": refusing to write the project config in " + s.Root +
                     ": the repository marker " + s.SkippedMarker + " was ignored because " +
                     SkippedMarkerCause(s) +
                     ", so the write would scaffold a stray config in a subdirectory",
                 "config.prefs.untrusted_project_marker", UntrustedMarkerSteps(true, s));
}

Error UntrustedConfigError(std::string_view command, const ProjectScope& s) {
  return Refusal(CommandName(command) + ": refusing to use the project config " +
                     s.UntrustedConfig + ": " + UntrustedConfigCause(s),
                 "config.prefs.untrusted_project_config", UntrustedConfigSteps(s));
}

Error RootProjectWriteError(std::string_view command, const std::string& root,
                            const std::string& path, int64_t owner) {
  return Refusal(CommandName(command) + ": refusing to write the project config in " + root +
                     " as root: " + path + " is owned by uid " + std::to_string(owner) +
                     ", and the file would become owned by root and unreadable to its owner",
                 "config.prefs.root_project_write", RootProjectWriteSteps(owner, path));
}

bool FileExists(const std::string& path) { return fsutil::Lstat(path).ok(); }

void NoteUntrustedConfig(cmdtree::Command& cmd, const ProjectScope& s) {
  render::WriteDiagnostic(
      cmd.ErrOrStderr(), UniversalFlagsOf(cmd),
      "Ignored the project config " + s.UntrustedConfig + ": " + UntrustedConfigCause(s) + ".",
      "A config above the working directory counts only when you, root, or the user sudo runs as "
      "owns it and its .zolvane is not a link, as in git's safe.directory check. Using " +
          s.Root + " as the project (from its .git) without that config.",
      strutil::Join(UntrustedConfigSteps(s), "; "));
}

}  // namespace

Result<std::string> ResolveZVHome() {
  if (std::string zh = env::Get(env::kProductHomeVar); !zh.empty()) return zh;
  auto home = UserHome();
  if (!home.ok()) return Errorf("config: resolve home dir: {}", home.error());
  return *home + "/.zolvane";
}

Result<std::string> ResolveClaudeHome() {
  if (std::string ch = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode); !ch.empty()) return ch;
  auto home = UserHome();
  if (!home.ok()) return Errorf("config: resolve claude home dir: {}", home.error());
  return *home + "/.claude";
}

flags::UniversalFlags UniversalFlagsOf(cmdtree::Command& cmd) {
  return flags::FromCmd(cmd).Normalize();
}

Error ExitErr(int code, Error err) {
  std::string msg = err ? err.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  if (err) causes.push_back(err);
  return Error::Wrapping(std::move(msg), std::move(causes)).WithExitCode(code);
}

Error InputErr(Error err) {
  const std::string msg = err.Message();
  return ExitErr(1, Error::Wrapping(msg, {err})
                        .WithPublicSummary(render::RedactDisclosed(msg))
                        .WithJSONCode("validation_failed"));
}

Error UnknownScopeError(std::string_view scope) {
  return Error::New(fmt::format("config prefs: unknown scope {}; expected {} or {}",
                                strutil::Quote(scope), "user", "project"));
}

Result<ProjectScope> PrefsProjectScope(const std::string& product_home) {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Errorf("config prefs: resolve working directory: {}", Error::New(std::strerror(errno)));
  }
  std::string user_home;
  if (auto h = UserHome(); h.ok()) user_home = *h;
  std::string home = product_home;
  if (!pathx::IsAbs(home)) home = pathx::Join({buf, home});
  return projectroot::ProjectScopeFor(home, user_home, buf);
}

Result<ProjectScope> PrefsReadScope(cmdtree::Command& cmd, const std::string& product_home) {
  auto scope = PrefsProjectScope(product_home);
  if (!scope.ok()) return scope;
  NoteSkippedMarker(cmd, *scope);
  return scope;
}

void NoteSkippedMarker(cmdtree::Command& cmd, const ProjectScope& s) {
  if (!s.UntrustedConfig.empty()) NoteUntrustedConfig(cmd, s);
  if (s.SkippedMarker.empty()) return;
  const std::string scope_note =
      s.Root.empty() ? "No project scope is used." : "Using " + s.Root + " as the project instead.";
  std::string hint;
  if (s.SkippedOwnsCwd) hint = strutil::Join(UntrustedMarkerSteps(false, s), "; ");
  render::WriteDiagnostic(
      cmd.ErrOrStderr(), UniversalFlagsOf(cmd),
      "Ignored the project marker " + s.SkippedMarker + ": " + SkippedMarkerCause(s) + ".",
      "A marker above the working directory counts only when you, root, or the user who ran sudo "
      "owns it, and a .zolvane directory holding it is not a link, as in git's safe.directory "
      "check. " +
          scope_note,
      hint);
}

bool StrayProjectWrite(const ProjectScope& s) {
  if (s.Root.empty() || s.Root != s.Start) return false;
  return s.SkippedOwnsCwd || (Superuser() && s.SkippedOwnsRepository);
}

Result<ScopeTarget> ResolveScopePath(cmdtree::Command& cmd, std::string_view scope, bool create) {
  if (scope == "user") {
    auto home = ResolveZVHome();
    if (!home.ok()) return home.error();
    return ScopeTarget{pathx::Join({*home, "config.yaml"}), "config"};
  }
  if (scope != "project") return UnknownScopeError(scope);
  auto home = ResolveZVHome();
  if (!home.ok()) return home.error();
  auto s = PrefsProjectScope(*home);
  if (!s.ok()) return s.error();
  if (StrayProjectWrite(*s)) return UntrustedMarkerError("", *s);
  if (!s->UntrustedConfig.empty()) return UntrustedConfigError("", *s);
  NoteSkippedMarker(cmd, *s);
  if (s->Root.empty()) {
    return Error::New(
        "config prefs: no project scope here: the working directory is the home directory or "
        "above it; run from inside a project or use --scope user");
  }
  projectroot::ForeignOwner fo = projectroot::ForeignOwnerOfRootWrite(s->Root, create);
  if (fo.Foreign) return RootProjectWriteError("", s->Root, fo.Path, fo.Owner);
  ScopeTarget target{s->ConfigPath(), "project-config"};
  if (create) {
    auto scaffold = config::ScaffoldProjectConfig(s->Root);
    if (!scaffold.ok()) return scaffold.error();
  }
  return target;
}

}  // namespace detail

Error UntrustedProjectConfigRefusal(std::string_view command, const ProjectScope& scope) {
  if (scope.UntrustedConfig.empty()) return {};
  return detail::UntrustedConfigError(command, scope);
}

Error ProjectWriteRefusal(std::string_view command, const ProjectScope& scope) {
  if (detail::StrayProjectWrite(scope)) return detail::UntrustedMarkerError(command, scope);
  if (Error e = UntrustedProjectConfigRefusal(command, scope)) return e;
  if (!scope.Root.empty()) {
    const bool creating = !detail::FileExists(pathx::Join({scope.Root, ".zolvane", "config.yaml"}));
    projectroot::ForeignOwner fo = projectroot::ForeignOwnerOfRootWrite(scope.Root, creating);
    if (fo.Foreign) return detail::RootProjectWriteError(command, scope.Root, fo.Path, fo.Owner);
  }
  return {};
}

}  // namespace zv::configcmd
