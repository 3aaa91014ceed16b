// The server-side state behind the review of a move off the legacy
// product: the discovery a client was shown, then the plan (with its
// replacement install intents) it approved. The client holds only an
// opaque token; each token is good for one take and ten minutes, so a
// client can only plan from a discovery it saw and only execute a plan it
// reviewed, unchanged (the stored plan's fingerprint is checked on take).
//
// The desktop bridge uses the unbound operations; the dashboard passes a
// binding that names the client session, and an entry stored bound can
// only be taken with the same binding. Binding misuse, unknown, spent or
// expired tokens share one error value; a plan id that does not match the
// stored plan is a second, distinct value. Nothing is written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/migrate/legacyintents.h"
#include "state/migrate/legacyplan.h"

namespace zv::migrate {

// "migrate: legacy review state is invalid or expired"
const Error& ErrLegacyReviewState();
// "migrate: legacy review plan identity mismatch"
const Error& ErrLegacyReviewPlanIdentity();

inline constexpr size_t kLegacyReviewMaxEntries = 32;
inline constexpr std::chrono::seconds kLegacyReviewTTL{600};
inline constexpr int kLegacyReviewTokenAttempts = 8;

// 32 bytes of the system random source, unpadded base64url (43 characters).
Result<std::string> GenerateLegacyReviewToken();
// SHA-256 of the plan's JSON form, lower-case hex.
Result<std::string> FingerprintLegacyPlan(const LegacyPlan& p);
LegacyDiscovery CloneLegacyDiscovery(const LegacyDiscovery& d);
LegacyFinding CloneLegacyFinding(const LegacyFinding& f);
LegacyPlan CloneLegacyPlan(const LegacyPlan& p);

struct LegacyReviewedPlan {
  LegacyPlan Plan;
  std::vector<LegacyRemoteInstallIntent> Intents;
};

class LegacyReviewStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using TokenSource = std::function<Result<std::string>()>;
  using Fingerprinter = std::function<Result<std::string>(const LegacyPlan&)>;

  LegacyReviewStore();
  void SetClock(Clock c) { now_ = std::move(c); }
  void SetTokenSource(TokenSource t) { generateToken_ = std::move(t); }
  // FingerprintLegacyPlan by default; taken on put and again on take.
  void SetFingerprinter(Fingerprinter f) { fingerprint_ = std::move(f); }

  Result<std::string> PutDiscovery(const ctx::Context& ctx, const LegacyDiscovery& d);
  Result<std::string> PutDiscoveryBound(const ctx::Context& ctx, const std::string& binding,
                                        const LegacyDiscovery& d);
  Result<LegacyDiscovery> TakeDiscovery(const ctx::Context& ctx, const std::string& token);
  Result<LegacyDiscovery> TakeDiscoveryBound(const ctx::Context& ctx, const std::string& binding,
                                             const std::string& token);

  Result<std::string> PutPlan(const ctx::Context& ctx, const LegacyPlan& p);
  Result<std::string> PutPlanBound(const ctx::Context& ctx, const std::string& binding,
                                   const LegacyPlan& p);
  Result<std::string> PutPlanWithInstallIntents(
      const ctx::Context& ctx, const std::vector<LegacyRemoteInstallIntent>& intents,
      const LegacyPlan& p);
  Result<std::string> PutPlanBoundWithInstallIntents(
      const ctx::Context& ctx, const std::string& binding,
      const std::vector<LegacyRemoteInstallIntent>& intents, const LegacyPlan& p);

  Result<LegacyPlan> TakePlan(const ctx::Context& ctx, const std::string& token,
                              const std::string& plan_id);
  Result<LegacyPlan> TakePlanBound(const ctx::Context& ctx, const std::string& binding,
                                   const std::string& token, const std::string& plan_id);
  Result<LegacyReviewedPlan> TakePlanWithInstallIntents(const ctx::Context& ctx,
                                                        const std::string& token,
                                                        const std::string& plan_id);
  Result<LegacyReviewedPlan> TakePlanBoundWithInstallIntents(const ctx::Context& ctx,
                                                             const std::string& binding,
                                                             const std::string& token,
                                                             const std::string& plan_id);

  // Live entries (expired ones are swept first).
  size_t Len();

 private:
  enum class EntryPhase { kDiscovery, kPlan };
  struct Entry {
    EntryPhase Phase = EntryPhase::kDiscovery;
    std::string Binding;
    std::chrono::system_clock::time_point InsertedAt;
    uint64_t Sequence = 0;
    LegacyDiscovery Discovery;
    LegacyPlan Plan;
    std::vector<LegacyRemoteInstallIntent> InstallIntents;
    std::string PlanFingerprint;
  };

  Result<std::string> Put(const ctx::Context& ctx, Entry e);
  Result<Entry> Take(const ctx::Context& ctx, const std::string& token, const std::string& binding);
  Result<std::string> PutDiscoveryAs(const ctx::Context& ctx, const std::string& binding,
                                     const LegacyDiscovery& d);
  Result<std::string> PutPlanAs(const ctx::Context& ctx, const std::string& binding,
                                const std::vector<LegacyRemoteInstallIntent>& intents,
                                const LegacyPlan& p);
  Result<LegacyDiscovery> TakeDiscoveryAs(const ctx::Context& ctx, const std::string& token,
                                          const std::string& binding);
  Result<LegacyReviewedPlan> TakePlanAs(const ctx::Context& ctx, const std::string& token,
                                        const std::string& plan_id, const std::string& binding);
  void SweepLocked(std::chrono::system_clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t nextSequence_ = 0;
  Clock now_;
  TokenSource generateToken_;
  Fingerprinter fingerprint_;
};

}  // namespace zv::migrate
