// The service's store operations: consent, recording, snapshots, and the
// queries over a snapshot.
#include "core/effectiveness/service.h"

#include <fmt/format.h>

#include "state/operationalstore/store.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;
namespace os = operationalstore;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConsentWait{50};
constexpr milliseconds kRecordWait{100};
constexpr milliseconds kDefaultWait{0};  // the store's own 2 seconds

Error Unavailable(os::Health h) {
  return Error::New(fmt::format("effectiveness store unavailable: {}", os::HealthText(h)));
}

int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reader on the store; an older store is first upgraded by a short
// writer open, so readers never see "incompatible" for a store this build
// can upgrade.
os::OpenResult OpenReader(const ctx::Context& ctx, const std::string& home, milliseconds wait) {
  os::OpenResult r = os::OpenRead(ctx, home, wait);
  // Every outcome except an incompatible store goes straight back, including a missing one, which
  // the callers turn into defaults.
  if (r.err || r.health != os::Health::kIncompatible) return r;
  os::OpenResult w = os::Open(ctx, home, wait);
  // The upgrade failed or the store is not ready, so the result carries a null service with the
  // writer's health and error.
  if (w.err || w.health != os::Health::kReady) return {nullptr, w.health, w.err};
  // The writer is closed before the reader opens again; a failed close is reported as busy
  // together with its error.
  if (Error closed = w.service->Close(ctx)) return {nullptr, os::Health::kBusy, closed};
  // This second result is returned as it is, so the upgrade is tried only once per call.
  return os::OpenRead(ctx, home, wait);
}

// Stands in for a store that does not exist yet: no records, with the default consent.
em::Snapshot EmptySnapshot() {
  em::Snapshot s;
  s.Consent = em::DefaultConsent();
  return s;
}

}  // namespace

// A missing store is not a failure here but means the default consent; any other health than ready
// becomes an error.
Result<em::Consent> Service::Consent(const ctx::Context& ctx) const {
  os::OpenResult r = OpenReader(ctx, Home, kConsentWait);
  if (r.err) return r.err;
  if (r.health == os::Health::kMissing) return em::DefaultConsent();
  if (r.health != os::Health::kReady) return Unavailable(r.health);
  // The answer is read before the close, and the close's own outcome does not change it.
  auto c = r.service->Readers().EffectivenessConsent(ctx);
  (void)r.service->Close(ctx);
  return c;
}

// Overwrites the caller's policy and time and keeps just the two choices. Sharing without
// collection is stored as both off.
Error Service::SetConsent(const ctx::Context& ctx, const em::Consent& c) const {
  int64_t now = NowMillis();
  os::OpenResult w = os::Open(ctx, Home, kDefaultWait);
  if (w.err) return w.err;
  if (w.health != os::Health::kReady) return Unavailable(w.health);
  // Sharing needs collection; the stored policy and time are this build's.
  em::Consent stored{c.Collection, c.Sharing && c.Collection, "1", now};
  Error written = w.service->SetEffectivenessConsent(ctx, stored);
  (void)w.service->Close(ctx);
  return written;
}

Error Service::Record(const ctx::Context& ctx, const std::vector<em::Execution>& executions,
                      const std::vector<em::Evaluation>& evaluations) const {
  em::Batch batch{executions, evaluations};
  // An invalid batch is refused before the store is opened.
  ZV_TRY_STATUS(batch.Validate());
  os::OpenResult w = os::Open(ctx, Home, kRecordWait);
  if (w.err) return w.err;
  if (w.health != os::Health::kReady) return Unavailable(w.health);
  // From here failures are gathered in result instead of returned, so that each path reaches the
  // Close below.
  Error result;
  // Consent is read through the same open store that takes the write, and the batch is recorded
  // only if collection is on. An unreadable consent also refuses the batch.
  auto consent = w.service->Readers().EffectivenessConsent(ctx);
  if (!consent.ok()) result = consent.error();
  else if (!consent->Collection)
    result = Error::New("effectiveness collection is disabled; enable local measurement first");
  else result = w.service->RecordEffectiveness(ctx, batch);
  (void)w.service->Close(ctx);
  return result;
}

// Reads the whole state that Query, Evidence and Compare work on. With a missing store they get an
// empty snapshot rather than an error.
Result<em::Snapshot> Service::Snapshot(const ctx::Context& ctx) const {
  os::OpenResult r = OpenReader(ctx, Home, kDefaultWait);
  if (r.err) return r.err;
  if (r.health == os::Health::kMissing) return EmptySnapshot();
  if (r.health != os::Health::kReady) return Unavailable(r.health);
  auto s = r.service->Readers().EffectivenessSnapshot(ctx);
  (void)r.service->Close(ctx);
  return s;
}

Result<Report> Service::Query(const ctx::Context& ctx, const effectiveness::Query& q) const {
  // A bad query fails before any store access.
  ZV_TRY_STATUS(q.Validate());
  ZV_ASSIGN_OR_RETURN(em::Snapshot s, Snapshot(ctx));
  return Analyze(s, q);
}

Result<effectiveness::Evidence> Service::Evidence(const ctx::Context& ctx,
                                                  std::string_view id) const {
  // FindEvidence makes the same check, but doing it here spares opening the store for a malformed
  // id. With a missing store, a valid id ends in "execution not found".
  if (!em::IsToken(id)) return Error::New("invalid execution id");
  ZV_ASSIGN_OR_RETURN(em::Snapshot s, Snapshot(ctx));
  return FindEvidence(s, id);
}

Result<Comparison> Service::Compare(const ctx::Context& ctx, std::string_view baseline,
                                    std::string_view candidate,
                                    const effectiveness::Query& q) const {
  ZV_ASSIGN_OR_RETURN(em::Snapshot s, Snapshot(ctx));
  return CompareVariants(baseline, candidate, s, q);
}

}  // namespace zv::effectiveness
