// Release state: before a tree from the skill registry runs, every registry
// release its origins name is asked about (yanked, quarantined, revoked).
// A fully good online answer of a real run is written down per release, and
// when the registry cannot be reached a recorded check of at most 7 days
// stands in, with a warning. The check also yields the scripts the release
// declares, which the manifest check holds every entrypoint path to.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::execbroker {

inline constexpr std::string_view kCodeStateRefused = "exec.state_refused";
inline constexpr std::string_view kCodeOfflineStale = "exec.offline_stale";
inline constexpr std::string_view kReleaseStateSchema = "zolvane.skill-exec-release-state/v1";
inline constexpr std::chrono::seconds kOfflineAllowance{604800};

struct Origin {
  std::string Provider;  // only "vendra" origins are examined
  std::string Identity;
  std::string Version;
  std::string Host;
};

// The registry's answer about one release.
struct StateAnswer {
  bool Yanked = false;
  bool Offline = false;   // from the source's offline cache
  bool Degraded = false;  // without fresh signing keys or a readable revocation list
  std::vector<std::string> DeclaredScripts;
};

// Asks the registry about one release; errors carry "source.offline",
// "source.revoked" or another code.
using StateCheck =
    std::function<zv::Result<StateAnswer>(const ctx::Context&, const std::string& digest, const Origin&)>;

struct StateResult {
  bool Remote = false;
  bool Online = false;
  std::string CheckedAt;
  std::optional<std::vector<std::string>> DeclaredScripts;  // present exactly when Remote
  std::vector<std::string> Warnings;
};

json::Value StateResultJSON(const StateResult& r);

// One origin; a non-registry origin gives an empty result.
zv::Result<StateResult> CheckState(const ctx::Context& ctx, const std::string& home, const std::string& digest,
                                   const StateCheck& check, bool record, const Origin& origin,
                                   std::chrono::system_clock::time_point now);
// Every registry origin, merged: online only if all were, the oldest time,
// the scripts every release declares, each warning once.
zv::Result<StateResult> CheckStates(const ctx::Context& ctx, const std::string& home,
                                    const std::vector<Origin>& origins, const std::string& digest,
                                    const StateCheck& check, std::chrono::system_clock::time_point now,
                                    bool record);
// <home>/state/exec/release-state/<name> of a release.
std::string ReleaseStateName(const Origin& origin, const std::string& digest);

}  // namespace zv::execbroker
