/*
 * Looks up the latest versions of the executable and of installed kits. LookupLatest seeds its
 * maps from the cache as stale entries, then overwrites them with what the release check and the
 * registry answer, so an old version survives where a lookup finds none. LookupKitLatest needs a
 * stored session that matches the registry. It runs LookupTuples inside a reauthentication slot
 * and narrows its list to the refused tuples, so a second call asks only those. Outcomes and
 * latest versions share the same keys, with required CLI versions under a suffixed key.
 */
#include <mutex>
#include <set>

#include "base/parallel/parallel.h"
#include "base/strutil/strutil.h"
#include "core/versionlookup/versionlookup.h"
#include "core/remote_registry/client.h"
#include "core/remote_registry/materialize.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/store.h"
#include "state/binaryupdate/check.h"

namespace zv::versionlookup {

namespace {

// All kit questions of a run, both passes, share this deadline.
constexpr std::chrono::seconds kKitDeadline{20};
constexpr size_t kMaxInFlight = 4;

// A version already known for the key is kept and only its state changes, so a cached 1.2.0 is
// still reported beside the failure. Without one the entry is replaced by a bare failure.
void MarkFailed(OutcomeMap& outcomes, const std::string& key, const std::string& reason) {
  auto it = outcomes.find(key);
  if (it != outcomes.end() && !it->second.Version.empty()) {
    it->second.CheckState = "failed";
    it->second.Reason = reason;
    it->second.Fresh = false;
    return;
  }
  outcomes[key] = LookupOutcome{"", "", "failed", reason, false};
}

void MarkAllFailed(const std::vector<LatestTuple>& tuples, OutcomeMap& outcomes,
                   const std::string& reason) {
  for (const LatestTuple& t : tuples) MarkFailed(outcomes, t.Key(), reason);
}

// A named reason decides alone. The general not-authenticated test counts only when no reason was
// given, so an error with another reason is not retried as an expired session.
bool SessionExpired(const Error& err) {
  const std::string reason = auth::FailureReason(err, true);
  return reason == "session_expired" || (reason.empty() && auth::IsNotAuthenticated(err));
}

// One pass over the open questions; returns those to ask again after a
// session refresh and the first expired-session error.
struct Pass {
  std::vector<LatestTuple> retry;  // NOLINT(readability-identifier-naming)
  Error expired;
};

// Asks the tuples in parallel and files each answer under its key. Refused tuples are marked
// failed and also queued for retry, so the mark stands if no second pass overwrites it.
Pass LookupTuples(const ctx::Context& ctx, const std::vector<LatestTuple>& tuples,
                  OutcomeMap& outcomes, LatestMap& latest, const remote_registry::Client& client,
                  const ManifestLookup& lookup) {
  Pass pass;
  std::mutex mu;
  parallel::ForEach(tuples.size(), kMaxInFlight, [&](size_t i) {
    const LatestTuple& t = tuples[i];
    auto m = lookup(ctx, client, t);
    // The lock is taken after the lookup returns, so requests overlap while the two maps and the
    // pass are changed by one worker at a time.
    std::lock_guard<std::mutex> lock(mu);
    const std::string key = t.Key();
    if (m.ok()) {
      outcomes[key] = LookupOutcome{m->Version, m->RequiredCLIVersion, "checked", "", true};
      latest[key] = m->Version;
      if (!m->RequiredCLIVersion.empty())
        latest[key + std::string(versions::kRequiredCLISuffix)] = m->RequiredCLIVersion;
      return;
    }
    const Error& err = m.error();
    if (SessionExpired(err)) {
      // The first refusal is kept as the error handed to the slot; later ones only add their
      // tuples.
      if (!pass.expired) pass.expired = err;
      pass.retry.push_back(t);
      MarkFailed(outcomes, key, "not_authenticated");
      return;
    }
    // An unreachable registry turns a known version into a stale one. With no version to fall back
    // on, the state is offline.
    if (remote_registry::AllowsOfflineCacheFallback(err)) {
      auto it = outcomes.find(key);
      if (it != outcomes.end() && !it->second.Version.empty()) {
        it->second.CheckState = "stale";
        it->second.Reason = "registry_offline";
        it->second.Fresh = false;
      } else {
        outcomes[key] = LookupOutcome{"", "", "offline", "registry_offline", false};
      }
      return;
    }
    outcomes[key] = LookupOutcome{"", "", "failed", "registry_lookup_failed", false};
  });
  return pass;
}

}  // namespace

// Kits lacking a name, runtime or channel cannot form a question and are skipped. One kit
// installed in two scopes with the same runtime and channel gives one tuple, in first-seen order.
std::vector<LatestTuple> UniqueKitTuples(const std::vector<versions::KitInfo>& kits) {
  std::vector<LatestTuple> out;
  std::set<std::string> seen;
  for (const versions::KitInfo& k : kits) {
    const std::string channel = k.Channel.value_or("");
    if (k.Kit.empty() || k.Runtime.empty() || channel.empty()) continue;
    LatestTuple t{k.Kit, k.Runtime, channel};
    if (seen.insert(t.Key()).second) out.push_back(std::move(t));
  }
  return out;
}

// A dev build returns before any check is made. Otherwise the release check's status is mapped to
// a state, and only current or update-available counts as fresh, which lets RunVersions write it
// to the cache.
LookupOutcome LookupBinaryLatest(const ctx::Context& ctx, const std::string& channel,
                                 const RunOptions& o) {
  LookupOutcome out;
  if (versions::IsDevVersion(o.Version)) {
    out.CheckState = "not_checked";
    return out;
  }
  binaryupdate::CheckOptions co;
  co.CurrentVersion = o.Version;
  co.Channel = channel;
  co.BaseURL = o.RegistryURL;
  co.RequiredKinds = {"cli"};
  binaryupdate::CheckResult r = binaryupdate::Check(ctx, co);
  out.Version = r.LatestVersion;
  out.Reason = r.Reason;
  if (r.Status == "current" || r.Status == "update-available") {
    out.CheckState = "checked";
    out.Reason.clear();
    out.Fresh = true;
  } else if (r.Status == "unknown") {
    // An unavailable release check is reported as offline; an unknown status for another reason is
    // a failure.
    out.CheckState = r.Reason == "release_check_unavailable" ? "offline" : "failed";
  } else {
    out.CheckState = "not_checked";
  }
  return out;
}

// Each early exit marks every tuple with its own reason, keeping cached versions. The checks run
// before any client carries the token, so a session for another registry stops here.
void LookupKitLatest(const ctx::Context& parent, const std::vector<LatestTuple>& tuples,
                     LatestMap& latest, OutcomeMap& outcomes, const RunOptions& o) {
  if (tuples.empty()) return;
  ctx::Cancellable deadline = ctx::WithTimeout(parent, kKitDeadline);
  // This refers into the cancellable above, which must therefore stay in scope until the lookups
  // end.
  const ctx::Context& ctx = deadline.ctx;
  auto store = auth::DefaultStore();
  if (!store.ok()) return MarkAllFailed(tuples, outcomes, "auth_store_unavailable");
  auto session = store->Load();
  if (!session.ok() || strutil::TrimSpace(session->Token).empty())
    return MarkAllFailed(tuples, outcomes, "not_authenticated");
  const std::string registry = registryurl::Resolve(o.RegistryURL);
  if (auth::CheckSessionRegistry(registry, *session))
    return MarkAllFailed(tuples, outcomes, "registry_session_mismatch");

  auth::Client account{registry};
  account.Timeout = std::chrono::seconds(15);
  auth::ClientRenewer renewer(account);
  const ManifestLookup lookup =
      o.Lookup ? o.Lookup
               : [](const ctx::Context& c, const remote_registry::Client& client,
                    const LatestTuple& t) {
                   return client.ResolveRuntimeManifest(c, t.Kit, t.Runtime, t.Channel);
                 };
  std::vector<LatestTuple> open = tuples;
  (void)auth::WithReauthSlot(ctx, renewer, *store, auth::Slot::kCLI, [&]() -> Error {
    // The session is loaded again on each call because a renewal may have stored a new token; the
    // first session is the fallback.
    auto current = store->Load();
    const std::string token = current.ok() ? current->Token : session->Token;
    remote_registry::Client client = remote_registry::NewClient(registry, token);
    client.CurrentCLIVersion = o.Version;
    Pass pass = LookupTuples(ctx, open, outcomes, latest, client, lookup);
    // What remains open is what the next call asks.
    open = std::move(pass.retry);
    // The slot renews on the sign-in's own code; a registry refusal carries
    // only its login-required mark.
    if (pass.expired && !errors::AuthCode(pass.expired))
      return pass.expired.WithAuthCode("not_authenticated");
    return pass.expired;
  });
}

LatestLookup LookupLatest(const ctx::Context& ctx, const std::string& channel,
                          const std::vector<versions::KitInfo>& kits, const RunOptions& o,
                          const versions::CacheRead& cache) {
  LatestLookup out;
  if (cache.OK) {
    for (const auto& [key, c] : cache.Outcomes) {
      out.Outcomes[key] = LookupOutcome{c.Version, c.RequiredCLI, "stale", "", false};
      if (!c.Version.empty()) out.Latest[key] = c.Version;
      if (!c.RequiredCLI.empty())
        out.Latest[key + std::string(versions::kRequiredCLISuffix)] = c.RequiredCLI;
    }
    // Inserting without overwriting lets the versions taken from the cached outcomes above win
    // over this map.
    for (const auto& [key, v] : cache.Versions) out.Latest.emplace(key, v);
  }
  out.Binary = LookupBinaryLatest(ctx, channel, o);
  if (!out.Binary.Version.empty()) out.Latest[versions::BinaryKey(channel)] = out.Binary.Version;
  LookupKitLatest(ctx, UniqueKitTuples(kits), out.Latest, out.Outcomes, o);
  return out;
}

}  // namespace zv::versionlookup
