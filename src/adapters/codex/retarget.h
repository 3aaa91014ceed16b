// Linked Codex account homes. Some wrappers keep one Codex home per account
// whose managed entries are links into the real ~/.codex. Writing through
// such a home would write the canonical home behind the user's back, and
// writing only the canonical home is right only when every managed entry of
// the account home links there. A run that may write into Codex therefore
// drops CODEX_HOME when it names such a home, so every later Codex path is
// the canonical home, and tells the user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/framework/emit.h"
#include "adapters/framework/runtimes.h"
#include "base/errors/result.h"

namespace zv::codex {

// A run switched from a linked account home to the canonical home.
struct HomeRetarget {
  std::string From;     // the account home CODEX_HOME named, absolute and clean
  std::string To;       // the canonical home this run uses
  std::string Reason;   // "linked_account_home"
  std::string Wrapper;  // "orca" for an Orca-managed home, else empty

  // One line for the user; names the opt-out variable.
  std::string Notice() const;
  // "from", "effective_home", "reason", and "wrapper" when not empty.
  std::map<std::string, std::string> Details() const;
};

// Nothing when ZOLVANE_CODEX_NO_RETARGET is true. When CODEX_HOME is set and
// is a linked account home: removes CODEX_HOME from the process
// environment, sets ZOLVANE_CODEX_HOME_RETARGETED_FROM to it and returns the
// switch. When CODEX_HOME is empty: the switch a parent run made, read from
// ZOLVANE_CODEX_HOME_RETARGETED_FROM, or nothing. Never fails.
std::optional<HomeRetarget> RetargetLinkedAccountHome();
// The same as the Codex row's home settling: the envelope notice
// "codex_home_retargeted" with the switch's notice and details.
std::optional<framework::HomeSettle> SettleHomeForRun();

// Exactly one of the two is set: the switch, or why the home does not
// qualify.
struct Classification {
  std::optional<HomeRetarget> Retarget;
  std::string Reason;
};
Classification ClassifyLinkedAccountHome(const std::string& path);

// "1", "on", "yes" or "true" after trimming, in any case.
bool EnvTrue(std::string_view value);
// "orca" when the home carries the Orca marker file, else empty.
std::string CodexWrapperName(const std::string& account_home);
// <user home>/.codex, absolute and clean; "~/.codex" without a user home.
std::string ResolveDefaultCodexHome();
// <user home with links resolved>/.codex.
Result<std::string> ResolveCanonicalUserCodexHome();
// A path inside the user's home as "~/<rest>"; any other path unchanged.
// Formerly `displayHomePath`.
std::string DisplayHomePath(const std::string& path);

// Where a link points: a relative target taken against the link's folder,
// made absolute and clean, further links followed when they can be.
Result<std::string> ResolveCodexDirLinkTarget(const std::string& link);
// The target is the canonical path (Windows case folding), or both name
// the same file.
bool IsCodexCanonicalDirTarget(const std::string& link, const std::string& target,
                               const std::string& canonical);

// Why a linked account home was not switched to the canonical home; empty
// when it would have been.
std::string LinkedAccountHomeNoRetargetReason(const std::string& account_home);
// "CODEX_HOME=~/.codex <command>"; empty for a blank command.
std::string CodexCanonicalHomeCommand(const std::string& canonical_home,
                                      const std::string& command);

// A global install would write through a managed folder of the Codex home
// that links into the canonical home. Carried as the payload of the error
// refuseCanonicalLinkedCodexDirs returns.
struct LinkedCanonicalCodexDirError {
  std::string Path;
  std::string Target;
  std::string CanonicalHome;
  std::string Rerun;       // the command to run again; empty unless a caller knows it
  std::string NoRetarget;  // why the run was not switched, or empty

  std::string Message() const;
  std::string PublicHint() const;
  std::string RemediationCommand() const;
  std::string CommandFor(const std::string& command) const;
};
Error NewLinkedCanonicalCodexDirError(LinkedCanonicalCodexDirError e);

// A global install writing kit agents into an `agents` folder that links
// to the canonical home's `agents` is refused before anything is written.
// "codex emitter: resolve Codex home %s: %w",
// "codex emitter: inspect managed directory %s: %w".
Status RefuseCanonicalLinkedCodexDirs(const framework::EmitRequest& req);
Status RefuseCanonicalLinkedCodexDir(const std::string& path, const std::string& entry);

}  // namespace zv::codex
