/*
 * Keeps reviewed discoveries and plans in memory between two calls and hands out a random token
 * for each. The public methods are thin variants that settle the binding and the install intents,
 * then go through the As methods to Put and Take, which share the entry map under one mutex. A
 * token works once, for a limited time, and only with the phase and binding it was stored under.
 * Values are cloned on the way in and out, so callers and store do not share claims, and a plan
 * must still match its fingerprint when taken.
 */
#include "state/migrate/legacyreview.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/digest/sha256.h"

namespace zv::migrate {
namespace {

// Base64 with the URL alphabet and no padding. Three bytes give four characters, a rest of one
// gives two and a rest of two gives three; so 32 bytes become 40 + 3 = 43 characters, and the
// single byte 0xFF becomes "_w".
std::string Base64URL(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    // Takes the 24 bits six at a time from the top, with shifts 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::vector<LegacyRemoteInstallIntent> CopyIntents(const std::vector<LegacyRemoteInstallIntent>& in) {
  // The intent holds its skill lists by value, so a copy shares nothing.
  return in;
}

}  // namespace

const Error& ErrLegacyReviewState() {
  static const Error e = Error::Sentinel("migrate: legacy review state is invalid or expired");
  return e;
}
const Error& ErrLegacyReviewPlanIdentity() {
  static const Error e = Error::Sentinel("migrate: legacy review plan identity mismatch");
  return e;
}

Result<std::string> GenerateLegacyReviewToken() {
  unsigned char b[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on behind those already filled.
  // An interrupted call is repeated; any other error ends it without a token.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read system random source: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return Base64URL(b, sizeof b);
}

// Covers just what LegacyPlanToJSON writes: a plan field left out there can change without
// changing the fingerprint.
Result<std::string> FingerprintLegacyPlan(const LegacyPlan& p) {
  return digest::Sha256Hex(json::Compact(LegacyPlanToJSON(p)));
}

LegacyFinding CloneLegacyFinding(const LegacyFinding& f) {
  LegacyFinding c = f;  // scalars and the value lists
  // The plain copy is not enough for the claims, which have their own clone function.
  c.ZolvaneClaims = CloneLegacyZolvaneClaims(f.ZolvaneClaims);
  return c;
}

// Copies field by field, so a field added to LegacyDiscovery has to be added here too or it is
// lost in the store.
LegacyDiscovery CloneLegacyDiscovery(const LegacyDiscovery& d) {
  LegacyDiscovery c;
  c.SchemaVersion = d.SchemaVersion;
  for (const auto& f : d.Findings) c.Findings.push_back(CloneLegacyFinding(f));
  c.Warnings = d.Warnings;
  return c;
}

LegacyPlan CloneLegacyPlan(const LegacyPlan& p) {
  LegacyPlan c = p;  // identities are held by value
  // Replaces each operation's copied claims with a proper clone of themselves.
  for (auto& op : c.Operations) op.ReplacementClaims = CloneLegacyZolvaneClaims(op.ReplacementClaims);
  return c;
}

LegacyReviewStore::LegacyReviewStore()
    : now_([] { return std::chrono::system_clock::now(); }),
      generateToken_(GenerateLegacyReviewToken),
      fingerprint_(FingerprintLegacyPlan) {}

// Call with mu_ held. An entry expires at exactly InsertedAt plus the limit, not just after it,
// which is the same test Take makes. erase returns the next element, so the iterator advances in
// one branch only.
void LegacyReviewStore::SweepLocked(std::chrono::system_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!(now < it->second.InsertedAt + kLegacyReviewTTL))
      it = entries_.erase(it);
    else
      ++it;
  }
}

Result<std::string> LegacyReviewStore::Put(const ctx::Context& ctx, Entry e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = ctx.Err()) return err;
  const auto now = now_();
  // Sweeping first means expired entries do not use up room and push out a live one below.
  SweepLocked(now);
  std::string token;
  for (int attempt = 0; attempt < kLegacyReviewTokenAttempts; ++attempt) {
    if (Error err = ctx.Err()) return err;
    auto t = generateToken_();
    if (!t.ok()) return Errorf("migrate: generate legacy review token: {}", t.error());
    // An empty or already used token costs one attempt and is drawn again, so a live entry is not
    // overwritten. A generator error ends the call at once.
    if (t->empty() || entries_.contains(*t)) continue;
    token = *t;
    break;
  }
  if (token.empty()) return Error::New("migrate: could not allocate a unique legacy review token");
  if (Error err = ctx.Err()) return err;
  // Makes room only once a token is in hand, so a failed allocation does not cost an existing
  // entry.
  if (entries_.size() >= kLegacyReviewMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      // Entries stored at the same clock reading are told apart by sequence, where the lower
      // number came first: with equal times, 7 is evicted before 8.
      if (a.second.InsertedAt != b.second.InsertedAt)
        return a.second.InsertedAt < b.second.InsertedAt;
      return a.second.Sequence < b.second.Sequence;
    });
    entries_.erase(oldest);
  }
  e.InsertedAt = now;
  e.Sequence = ++nextSequence_;
  entries_.emplace(token, std::move(e));
  return token;
}

Result<LegacyReviewStore::Entry> LegacyReviewStore::Take(const ctx::Context& ctx,
                                                        const std::string& token,
                                                        const std::string& binding) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Asked again because the wait for the mutex may have been long. A context cancelled by now
  // leaves the token unspent.
  if (Error err = ctx.Err()) return err;
  auto it = entries_.find(token);
  if (it == entries_.end()) return ErrLegacyReviewState();
  // Spent from here on, whatever the outcome.
  Entry e = std::move(it->second);
  entries_.erase(it);
  // The same error as for an unknown or expired token, so the caller cannot tell which check
  // failed.
  if (e.Binding != binding) return ErrLegacyReviewState();
  // Take does not sweep, so an entry past its time can still be in the map and has to be refused
  // here.
  if (!(now_() < e.InsertedAt + kLegacyReviewTTL)) return ErrLegacyReviewState();
  return e;
}

Result<std::string> LegacyReviewStore::PutDiscoveryAs(const ctx::Context& ctx,
                                                      const std::string& binding,
                                                      const LegacyDiscovery& d) {
  if (Error err = ctx.Err()) return err;
  Entry e;
  e.Phase = EntryPhase::kDiscovery;
  e.Binding = binding;
  e.Discovery = CloneLegacyDiscovery(d);
  if (Error err = ctx.Err()) return err;
  return Put(ctx, std::move(e));
}

Result<LegacyDiscovery> LegacyReviewStore::TakeDiscoveryAs(const ctx::Context& ctx,
                                                           const std::string& token,
                                                           const std::string& binding) {
  ZV_ASSIGN_OR_RETURN(Entry e, Take(ctx, token, binding));
  // The phase is checked after Take has removed the entry, so offering a plan token here spends it
  // as well.
  if (e.Phase != EntryPhase::kDiscovery) return ErrLegacyReviewState();
  if (Error err = ctx.Err()) return err;
  return CloneLegacyDiscovery(e.Discovery);
}

Result<std::string> LegacyReviewStore::PutPlanAs(
    const ctx::Context& ctx, const std::string& binding,
    const std::vector<LegacyRemoteInstallIntent>& intents, const LegacyPlan& p) {
  if (Error err = ctx.Err()) return err;
  Entry e;
  e.Phase = EntryPhase::kPlan;
  e.Binding = binding;
  e.Plan = CloneLegacyPlan(p);
  // Computed on the stored clone, the same object TakePlanAs hashes again, and not on the caller's
  // plan.
  auto fp = fingerprint_(e.Plan);
  if (!fp.ok()) return Errorf("migrate: fingerprint legacy review plan: {}", fp.error());
  e.PlanFingerprint = *fp;
  if (Error err = ctx.Err()) return err;
  e.InstallIntents = CopyIntents(intents);
  return Put(ctx, std::move(e));
}

Result<LegacyReviewedPlan> LegacyReviewStore::TakePlanAs(const ctx::Context& ctx,
                                                         const std::string& token,
                                                         const std::string& plan_id,
                                                         const std::string& binding) {
  ZV_ASSIGN_OR_RETURN(Entry e, Take(ctx, token, binding));
  if (e.Phase != EntryPhase::kPlan) return ErrLegacyReviewState();
  auto fp = fingerprint_(e.Plan);
  // Detects a stored plan that changed since PutPlanAs. A fingerprint that cannot be computed is
  // refused in the same way.
  if (!fp.ok() || *fp != e.PlanFingerprint) return ErrLegacyReviewState();
  // A wrong plan id has its own error, but the token is already spent; the plan must be stored
  // again to get a new one.
  if (plan_id != e.Plan.PlanID) return ErrLegacyReviewPlanIdentity();
  if (Error err = ctx.Err()) return err;
  return LegacyReviewedPlan{CloneLegacyPlan(e.Plan), CopyIntents(e.InstallIntents)};
}

// An empty binding marks an unbound entry. Take compares bindings exactly, so such a token does
// not open through the Bound methods.
Result<std::string> LegacyReviewStore::PutDiscovery(const ctx::Context& ctx,
                                                    const LegacyDiscovery& d) {
  return PutDiscoveryAs(ctx, "", d);
}
Result<std::string> LegacyReviewStore::PutDiscoveryBound(const ctx::Context& ctx,
                                                         const std::string& binding,
                                                         const LegacyDiscovery& d) {
  // An empty binding would store an unbound entry that TakeDiscovery could open, so it is refused.
  if (binding.empty()) return ErrLegacyReviewState();
  return PutDiscoveryAs(ctx, binding, d);
}
// Offering a bound token here fails on the binding and uses the token up.
Result<LegacyDiscovery> LegacyReviewStore::TakeDiscovery(const ctx::Context& ctx,
                                                         const std::string& token) {
  return TakeDiscoveryAs(ctx, token, "");
}
Result<LegacyDiscovery> LegacyReviewStore::TakeDiscoveryBound(const ctx::Context& ctx,
                                                              const std::string& binding,
                                                              const std::string& token) {
  // Returns before Take, so this refusal does not spend the token.
  if (binding.empty()) return ErrLegacyReviewState();
  // The order changes here: this method takes binding before token, TakeDiscoveryAs token before
  // binding. Both are strings, so the compiler would not notice a swap.
  return TakeDiscoveryAs(ctx, token, binding);
}
Result<std::string> LegacyReviewStore::PutPlan(const ctx::Context& ctx, const LegacyPlan& p) {
  return PutPlanAs(ctx, "", {}, p);
}
Result<std::string> LegacyReviewStore::PutPlanBound(const ctx::Context& ctx,
                                                    const std::string& binding,
                                                    const LegacyPlan& p) {
  if (binding.empty()) return ErrLegacyReviewState();
  return PutPlanAs(ctx, binding, {}, p);
}
Result<std::string> LegacyReviewStore::PutPlanWithInstallIntents(
    const ctx::Context& ctx, const std::vector<LegacyRemoteInstallIntent>& intents,
    const LegacyPlan& p) {
  return PutPlanAs(ctx, "", intents, p);
}
Result<std::string> LegacyReviewStore::PutPlanBoundWithInstallIntents(
    const ctx::Context& ctx, const std::string& binding,
    const std::vector<LegacyRemoteInstallIntent>& intents, const LegacyPlan& p) {
  if (binding.empty()) return ErrLegacyReviewState();
  return PutPlanAs(ctx, binding, intents, p);
}
// Hands out the plan alone. Install intents stored with it are dropped, and since the token is
// spent they cannot be fetched afterwards; use TakePlanWithInstallIntents when they matter.
Result<LegacyPlan> LegacyReviewStore::TakePlan(const ctx::Context& ctx, const std::string& token,
                                               const std::string& plan_id) {
  ZV_ASSIGN_OR_RETURN(LegacyReviewedPlan r, TakePlanAs(ctx, token, plan_id, ""));
  // A member of a local is not moved implicitly on return, so without std::move the plan would be
  // copied.
  return std::move(r.Plan);
}
Result<LegacyPlan> LegacyReviewStore::TakePlanBound(const ctx::Context& ctx,
                                                    const std::string& binding,
                                                    const std::string& token,
                                                    const std::string& plan_id) {
  if (binding.empty()) return ErrLegacyReviewState();
  ZV_ASSIGN_OR_RETURN(LegacyReviewedPlan r, TakePlanAs(ctx, token, plan_id, binding));
  return std::move(r.Plan);
}
Result<LegacyReviewedPlan> LegacyReviewStore::TakePlanWithInstallIntents(
    const ctx::Context& ctx, const std::string& token, const std::string& plan_id) {
  return TakePlanAs(ctx, token, plan_id, "");
}
Result<LegacyReviewedPlan> LegacyReviewStore::TakePlanBoundWithInstallIntents(
    const ctx::Context& ctx, const std::string& binding, const std::string& token,
    const std::string& plan_id) {
  if (binding.empty()) return ErrLegacyReviewState();
  return TakePlanAs(ctx, token, plan_id, binding);
}

// Not a plain read: it removes expired entries first, so the count covers live ones only.
size_t LegacyReviewStore::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  SweepLocked(now_());
  return entries_.size();
}

}  // namespace zv::migrate
