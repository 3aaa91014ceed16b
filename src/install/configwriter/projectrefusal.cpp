/*
 * Turns what a ProjectScope records about ignored markers and untrusted configs into refusals with
 * a cause and remedies. ProjectWriteRefusal tries its tests in order and returns the first that
 * applies; only its last test looks at the file system, to see whose files a root write would
 * touch. The error builders share the cause and step helpers, and all pass through Refusal, which
 * attaches the public text, code and remediation.
 */
#include "install/configwriter/projectrefusal.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "platform/fsutil/file.h"

namespace zv::configwriter {

using projectroot::ProjectScope;

namespace {

std::string CommandName(std::string_view command) {
  return command.empty() ? "config prefs" : std::string(command);
}

// The effective uid counts, so a command started through sudo is treated as root.
bool Superuser() { return ::geteuid() == 0; }

std::string OwnerCause(int64_t uid) {
  return fmt::format("it is owned by uid {}, not by you or root", uid);
}

std::string AsOwnerStep(int64_t uid, const std::string& path) {
  return fmt::format(
      "re-run the same command as the user with uid {}, who owns {} (drop sudo, switch to that "
      "user, or use docker exec --user {} in a container)",
      uid, path, uid);
}

constexpr std::string_view kUserScopeStep =
    "or keep the value in your own user config: re-run the same command with --scope user";

std::vector<std::string> RootProjectWriteSteps(int64_t owner, const std::string& path) {
  return {AsOwnerStep(owner, path), std::string(kUserScopeStep)};
}

Error Refusal(const std::string& text, std::string reason, std::vector<std::string> steps) {
  // The error keeps the full text while the public summary is the redacted one. The hint is joined
  // from the steps before WithRemediation takes them over, so these calls must keep their order.
  return Error::New(text)
      .WithPublicSummary(diagnostics::RedactDisclosed(text))
      .WithPublicHint(strutil::Join(steps, "; "))
      .WithJSONCode("conflict")
      .WithRemediation(std::move(reason), std::move(steps));
}

// Looks at the entry itself: a link counts as existing even when its target is gone.
bool FileExists(const std::string& path) { return fsutil::Lstat(path).ok(); }

}  // namespace

std::string SkippedMarkerCause(const ProjectScope& s) {
  // A negative owner means there is no uid to name, so the general wording is used.
  if (s.SkippedOwner < 0) return "its .zolvane is a link or its owner is not trusted";
  return OwnerCause(s.SkippedOwner);
}

std::string UntrustedConfigCause(const ProjectScope& s) {
  // Here the fault lies with the .zolvane folder itself, so the message names the folder; the
  // cases below speak of the config by its owner.
  if (s.UntrustedConfigDir) {
    if (s.UntrustedConfigOwner < 0) return "its .zolvane is a link or not a directory";
    return fmt::format("its .zolvane is owned by uid {}, not by you or root",
                       s.UntrustedConfigOwner);
  }
  if (s.UntrustedConfigOwner < 0) return "its .zolvane is a link or its owner is not trusted";
  return OwnerCause(s.UntrustedConfigOwner);
}

std::vector<std::string> UntrustedMarkerSteps(bool write, const ProjectScope& s) {
  const std::string dir = projectroot::MarkerProjectDir(s.SkippedMarker);
  const std::string owner_step = AsOwnerStep(s.SkippedOwner, s.SkippedMarker);
  // Root is not offered the cd remedy: a write from the marker's folder could still be refused by
  // the foreign owner test in ProjectWriteRefusal. Running as the owner or using the user scope
  // remains.
  if (write && Superuser()) {
    return {owner_step + ", from inside " + dir, std::string(kUserScopeStep)};
  }
  std::vector<std::string> steps = {
      "cd " + dir +
          " and re-run the same command (a marker in the working directory is always used)",
      "or " + owner_step};
  // Keeping the value in the user config only makes sense for a write, so a read gets the first
  // two steps alone.
  if (write) steps.emplace_back(kUserScopeStep);
  return steps;
}

std::vector<std::string> UntrustedConfigSteps(const ProjectScope& s) {
  std::vector<std::string> steps = {
      "inspect " + pathx::Join({s.Root, ".zolvane"}) +
      "; if you did not put it there, remove it (or ask its owner or root to) and re-run the same "
      "command"};
  // The cd advice is given only when the scope says the config would then belong to the working
  // directory; otherwise inspecting or removing it is the sole step.
  if (s.UntrustedConfigOwnsCwd) {
    steps.push_back("or, if you trust it, cd " + s.Root +
                    " and re-run the same command (a config in the working directory is always "
                    "used)");
  }
  return steps;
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

bool StrayProjectWrite(const ProjectScope& s) {
  // A root other than the starting folder means that a project was found elsewhere, so nothing
  // stray would be created. With Start and Root both /repo/sub and the marker in /repo skipped,
  // the flags below decide.
  if (s.Root.empty() || s.Root != s.Start) return false;
  // A skipped marker that only owns the repository counts for root alone; one that owns the
  // working directory counts for everyone.
  return s.SkippedOwnsCwd || (Superuser() && s.SkippedOwnsRepository);
}

Error UntrustedProjectConfigRefusal(std::string_view command, const ProjectScope& scope) {
  if (scope.UntrustedConfig.empty()) return {};
  return UntrustedConfigError(command, scope);
}

Error ProjectWriteRefusal(std::string_view command, const ProjectScope& scope) {
  // The stray case goes first, since its remedies point to the skipped marker and not to the
  // folder that merely took its place.
  if (StrayProjectWrite(scope)) return UntrustedMarkerError(command, scope);
  if (Error e = UntrustedProjectConfigRefusal(command, scope)) return e;
  if (!scope.Root.empty()) {
    // Whether config.yaml would be created or rewritten is passed on, as the owner test takes it
    // into account. An empty Root skips this test.
    const bool creating = !FileExists(pathx::Join({scope.Root, ".zolvane", "config.yaml"}));
    projectroot::ForeignOwner fo = projectroot::ForeignOwnerOfRootWrite(scope.Root, creating);
    if (fo.Foreign) return RootProjectWriteError(command, scope.Root, fo.Path, fo.Owner);
  }
  return {};
}

}  // namespace zv::configwriter
