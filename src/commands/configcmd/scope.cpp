// The project scope of the config commands: reading it, the notes about
// ignored markers and configs, the write target and the typed failures of
// the package. The refusals of project writes are install/configwriter's.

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
#include "commands/configcmd/internal.h"
#include "install/configwriter/projectrefusal.h"
#include "state/config/config.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/file.h"

namespace zv::configcmd {

using projectroot::ProjectScope;

namespace detail {
namespace {

// Finds the home directories, the project scope and the config file that the config commands work
// on, and builds their typed errors. An environment override wins over the user home, and an empty
// user home is an error for the lookups that depend on it. Reads go through PrefsReadScope, which
// notes ignored markers and configs and carries on. Writes go through ResolveScopePath, which can
// refuse the project and does so before it creates anything. Notes go to the error stream, so they
// do not mix with a command's result.
Result<std::string> UserHome() {
  std::string h = env::UserHome();
  if (h.empty()) return Error::New("$HOME is not defined");
  return h;
}

// Expects UntrustedConfig to be filled in; NoteSkippedMarker checks that before calling.
void NoteUntrustedConfig(cmdtree::Command& cmd, const ProjectScope& s) {
  render::WriteDiagnostic(
      cmd.ErrOrStderr(), UniversalFlagsOf(cmd),
      "Ignored the project config " + s.UntrustedConfig + ": " +
          configwriter::UntrustedConfigCause(s) + ".",
      "A config above the working directory counts only when you, root, or the user sudo runs as "
      "owns it and its .zolvane is not a link, as in git's safe.directory check. Using " +
          s.Root + " as the project (from its .git) without that config.",
      strutil::Join(configwriter::UntrustedConfigSteps(s), "; "));
}

}  // namespace

// An empty variable counts as unset. A set one is returned as it stands, so the result can be
// relative; PrefsProjectScope makes its own copy absolute.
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

// Without an error the message is built from the code, such as "exit 1". With one, its message is
// kept and the error itself is attached as the cause.
Error ExitErr(int code, Error err) {
  std::string msg = err ? err.Message() : fmt::format("exit {}", code);
  std::vector<Error> causes;
  if (err) causes.push_back(err);
  return Error::Wrapping(std::move(msg), std::move(causes)).WithExitCode(code);
}

// Needs a real error, since the message is read without a check. The public summary gets the
// redacted text, while the error keeps the full message.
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
  // A missing user home does not fail the lookup here; it is passed on as an empty string.
  if (auto h = UserHome(); h.ok()) user_home = *h;
  std::string home = product_home;
  // A relative home is taken from the working directory: "zv" in /work/app becomes /work/app/zv.
  if (!pathx::IsAbs(home)) home = pathx::Join({buf, home});
  return projectroot::ProjectScopeFor(home, user_home, buf);
}

Result<ProjectScope> PrefsReadScope(cmdtree::Command& cmd, const std::string& product_home) {
  auto scope = PrefsProjectScope(product_home);
  if (!scope.ok()) return scope;
  NoteSkippedMarker(cmd, *scope);
  return scope;
}

// The two notes are independent, so one scope can produce both.
void NoteSkippedMarker(cmdtree::Command& cmd, const ProjectScope& s) {
  if (!s.UntrustedConfig.empty()) NoteUntrustedConfig(cmd, s);
  if (s.SkippedMarker.empty()) return;
  const std::string scope_note =
      s.Root.empty() ? "No project scope is used." : "Using " + s.Root + " as the project instead.";
  std::string hint;
  // The repair steps are offered only when SkippedOwnsCwd is set; otherwise the hint stays empty.
  if (s.SkippedOwnsCwd) hint = strutil::Join(configwriter::UntrustedMarkerSteps(false, s), "; ");
  render::WriteDiagnostic(
      cmd.ErrOrStderr(), UniversalFlagsOf(cmd),
      "Ignored the project marker " + s.SkippedMarker + ": " +
          configwriter::SkippedMarkerCause(s) + ".",
      "A marker above the working directory counts only when you, root, or the user who ran sudo "
      "owns it, and a .zolvane directory holding it is not a link, as in git's safe.directory "
      "check. " +
          scope_note,
      hint);
}

// For "user" the path is only computed and nothing is created. For "project" the checks run from
// the marker to the config, the root and the owner, and the first that fails decides the error.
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
  // Both refusals come before the note, so a refused write reports one error and not a note about
  // the same file as well.
  if (configwriter::StrayProjectWrite(*s)) return configwriter::UntrustedMarkerError("", *s);
  if (!s->UntrustedConfig.empty()) return configwriter::UntrustedConfigError("", *s);
  NoteSkippedMarker(cmd, *s);
  if (s->Root.empty()) {
    return Error::New(
        "config prefs: no project scope here: the working directory is the home directory or "
        "above it; run from inside a project or use --scope user");
  }
  // Needs the non-empty root checked above, and must run before the scaffold is created in that
  // root.
  projectroot::ForeignOwner fo = projectroot::ForeignOwnerOfRootWrite(s->Root, create);
  if (fo.Foreign) return configwriter::RootProjectWriteError("", s->Root, fo.Path, fo.Owner);
  ScopeTarget target{s->ConfigPath(), "project-config"};
  // Set passes true and unset passes false, so removing a leaf does not build a scaffold; the
  // returned path may then name a file that does not exist.
  if (create) {
    auto scaffold = config::ScaffoldProjectConfig(s->Root);
    if (!scaffold.ok()) return scaffold.error();
  }
  return target;
}

}  // namespace detail

}  // namespace zv::configcmd
