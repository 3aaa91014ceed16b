// The locked sync: make a scope's native skills roots hold exactly the
// registry releases its skill lock pins for the user, at the pinned tree
// digests. It never upgrades and never writes the lock, and it installs
// every pin or none. A pin whose verified tree is in the local store and
// already projected intact needs no network; other pins are resolved again
// with the pinned digest as a hard requirement, falling back to the store
// copy while the registry is offline.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/skillscmd/driver.h"

namespace zv::skillscmd {

// One pin of the lock: a user source of provider "vendra".
struct lockedVendra {
  std::string identity;
  std::string digest;
  std::string version;
  std::string host;
  skillstate::Object pkg;
  skillstate::Object source;
};
std::vector<lockedVendra> LockedVendraPackages(const skillstate::Lock& lock);

struct lockedPinError {
  lockedVendra lp;
  Error err;
};

std::pair<releasePtr, Error> ReleaseFromLock(const storedTree& stored, const lockedVendra& lp);

// The runtimes a pin is synced to: those given, else those whose receipt
// projects it for the user, else Claude Code alone.
Result<std::vector<std::string>> SyncRuntimes(vendraScope& sc, const std::string& identity,
                                              const std::vector<std::string>& requested);
// Every runtime already holds the release unchanged.
Result<bool> Intact(vendraScope& sc, vendraRelease& rel, const std::vector<std::string>& runtimes);

struct syncState {
  std::function<Result<providerPtr>()> provider;
  providerPtr p;
  std::map<std::string, releasePtr> resolved;  // identity NUL digest

  Result<releasePtr> ResolveLocked(const ctx::Context& ctx, const releasePtr& stored,
                                   const lockedVendra& lp);
  Result<releasePtr> FromProvider(const ctx::Context& ctx, const lockedVendra& lp,
                                  const skillsource::Reference& ref);
};

bool PinFailure(const Error& err);
Error NamePin(const Error& err, const lockedVendra& lp);
Error LockedPinsError(const std::vector<lockedPinError>& failures, size_t pins);

Result<vendraPlanData> RunVendraSync(const ctx::Context& ctx, const std::string& home,
                                     const std::string& projectDir,
                                     std::function<Result<providerPtr>()> open,
                                     const warnFn& warn, const std::string& scope,
                                     const std::vector<std::string>& runtimes, bool dryRun,
                                     const std::string& confirm);
// The validated entry of a locked sync (command line and MCP apply tool).
Result<vendraPlanData> VendraSyncRun(const ctx::Context& ctx, bool locked,
                                     const std::function<Result<providerPtr>()>& opener,
                                     const warnFn& warn, const vendraMutateOptions& options);

}  // namespace zv::skillscmd
