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
#include "kits/skilltransition/driver.h"

namespace zv::skilltransition {

// One pin of the lock: a user source of provider "vendra".
struct LockedVendra {
  std::string identity;
  std::string digest;
  std::string version;
  std::string host;
  skillstate::Object pkg;
  skillstate::Object source;
};
std::vector<LockedVendra> LockedVendraPackages(const skillstate::Lock& lock);

struct LockedPinError {
  LockedVendra lp;  // NOLINT(readability-identifier-naming)
  Error err;
};

std::pair<ReleasePtr, Error> ReleaseFromLock(const StoredTree& stored, const LockedVendra& lp);

// The runtimes a pin is synced to: those given, else those whose receipt
// projects it for the user, else Claude Code alone.
Result<std::vector<std::string>> SyncRuntimes(VendraScope& sc, const std::string& identity,
                                              const std::vector<std::string>& requested);
// Every runtime already holds the release unchanged.
Result<bool> Intact(VendraScope& sc, VendraRelease& rel, const std::vector<std::string>& runtimes);

struct SyncState {
  std::function<Result<ProviderPtr>()> provider;  // NOLINT(readability-identifier-naming)
  ProviderPtr p;                                  // NOLINT(readability-identifier-naming)
  std::map<std::string, ReleasePtr>
      resolved;  // identity NUL digest; NOLINT(readability-identifier-naming)

  Result<ReleasePtr> ResolveLocked(const ctx::Context& ctx, const ReleasePtr& stored,
                                   const LockedVendra& lp);
  Result<ReleasePtr> FromProvider(const ctx::Context& ctx, const LockedVendra& lp,
                                  const skillsource::Reference& ref);
};

bool PinFailure(const Error& err);
Error NamePin(const Error& err, const LockedVendra& lp);
Error LockedPinsError(const std::vector<LockedPinError>& failures, size_t pins);

Result<VendraPlanData> RunVendraSync(const ctx::Context& ctx, const std::string& home,
                                     const std::string& projectDir,
                                     std::function<Result<ProviderPtr>()> open, const WarnFn& warn,
                                     const std::string& scope,
                                     const std::vector<std::string>& runtimes, bool dryRun,
                                     const std::string& confirm);
// The validated entry of a locked sync (command line and MCP apply tool).
Result<VendraPlanData> VendraSyncRun(const ctx::Context& ctx, bool locked,
                                     const std::function<Result<ProviderPtr>()>& opener,
                                     const WarnFn& warn, const VendraMutateOptions& options);

}  // namespace zv::skilltransition
