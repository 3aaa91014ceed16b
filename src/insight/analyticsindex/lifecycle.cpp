/*
 * Reads the state of the analytics index, changes it through single-use plans and keeps it current
 * in the background. A change takes two steps: MakePlan records the status and lifecycle it saw,
 * and Apply reads the status again, refuses if it differs, and hands the recorded lifecycle
 * through RunChange to the store. Background passes need no plan: MaintainOnce chooses between
 * first enable, repair and publish from the same derived status, and Reconciler repeats it with
 * backoff. The two paths meet in the plan table and the applying count, both kept under one mutex.
 */
#include "insight/analyticsindex/lifecycle.h"

#include <sys/random.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "insight/activitylog/activitylog.h"
#include "insight/analyticsindex/readers.h"
#include "insight/analyticsstore/database.h"
#include "insight/analyticsstore/recovery.h"
#include "insight/sessions/locations.h"
#include "insight/sessionstats/sessionstats.h"

namespace zv::analyticsindex {

// Each of these errors is a function-local static built on the first call, so code that runs
// during static initialization can use it whatever the order of the translation units.
const Error& ErrInvalidOperation() {
  static const Error e = Error::Sentinel("analytics lifecycle: invalid operation");
  return e;
}
const Error& ErrUnknownPlan() {
  static const Error e = Error::Sentinel("analytics lifecycle: unknown or expired plan");
  return e;
}
const Error& ErrStateChanged() {
  static const Error e = Error::Sentinel("analytics lifecycle: state changed; create a new plan");
  return e;
}
const Error& ErrNotAllowed() {
  static const Error e =
      Error::Sentinel("analytics lifecycle: operation is not allowed in the current state");
  return e;
}
const Error& ErrNoRefresh() {
  static const Error e = Error::Sentinel("analytics lifecycle: refresh is unavailable");
  return e;
}
const Error& ErrBusy() {
  static const Error e =
      Error::Sentinel("analytics lifecycle: another analytics operation is in progress");
  return e;
}
const Error& ErrNoEffect() {
  static const Error e = Error::Sentinel("analytics lifecycle: the operation did not take effect");
  return e;
}
const Error& ErrSyncIncomplete() {
  static const Error e = Error::Sentinel("analytics lifecycle: automatic sync did not complete");
  return e;
}

namespace {

using analyticsstore::Lifecycle;
using analyticsstore::State;
using analyticsstore::Verdict;
using Clock = std::chrono::system_clock;

constexpr auto kMigrateWait = std::chrono::seconds(30);
constexpr auto kPlanLife = std::chrono::minutes(5);

// Formerly `stateText`.
std::string StateWord(State s) { return std::string(analyticsstore::StateText(s)); }

// Tells whether a store change ended in the state its operation aims at: disabled for disable and
// delete, ready for the others. Busy has its own error; any other pairing, such as ready after
// disable, becomes the no-effect error with the state's word appended.
Error MutationOutcomeError(std::string_view op, State s) {
  if (s == State::kBusy) return ErrBusy();
  if (s == State::kDisabled && (op == "disable" || op == "delete")) return Error();
  if (s == State::kReady && op != "disable" && op != "delete") return Error();
  return Errorf("{}: {}", ErrNoEffect(), StateWord(s));
}

// Missing and disabled pass as well as ready, because the callers go on to enable the store or to
// ingest. An error in the verdict wins over its state.
Error AcceptMigration(const Verdict& v) {
  if (v.err) return v.err;
  if (v.state == State::kReady || v.state == State::kMissing || v.state == State::kDisabled)
    return Error();
  if (v.state == State::kBusy) return ErrBusy();
  return Errorf("{}: {}", ErrSyncIncomplete(), StateWord(v.state));
}

// For background steps, where losing a race to another change is no failure: a lifecycle that
// moved on becomes success, and a busy store becomes this service's own busy error.
Error LifecycleRace(const Error& err) {
  if (errors::Is(err, analyticsstore::ErrLifecycleChanged())) return Error();
  if (errors::Is(err, analyticsstore::ErrStoreBusy())) return ErrBusy();
  return err;
}

// Tested against the lifecycle recorded in the plan, not the present one. A deleted store can be
// enabled or rebuilt but not refreshed or disabled.
bool Allowed(std::string_view op, Lifecycle l) {
  if (op == "enable" || op == "delete") return true;
  if (op == "disable") return l != Lifecycle::kDeleted;
  if (op == "refresh") return l == Lifecycle::kEnabled;
  if (op == "rebuild") return l == Lifecycle::kEnabled || l == Lifecycle::kDeleted;
  return false;
}

// Decides whether a plan still applies. WillAutoSync has to stay out together with
// StalenessReason, since it is derived from it: Apply reads its status without the deep check, so
// both can differ from the plan's with nothing changed.
bool SameStatus(const Status& a, const Status& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Enabled == b.Enabled &&
         a.ServingMode == b.ServingMode && a.Health == b.Health && a.FactCount == b.FactCount &&
         a.LastSuccessfulAt == b.LastSuccessfulAt;
}

std::string TimeText(Time t) { return activitylog::FormatTimestamp(t); }

// Plan ids come straight from the kernel's source: OpenSSL's generator
// sets itself up on its first use, a millisecond of every command that
// plans, for 32 bytes.
Error SystemRandom(unsigned char* buf, size_t n) {
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // requests the remainder until the buffer is full. Any other failure ends the call, and no plan
  // is made from a partly filled buffer.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::New("analytics lifecycle: random source failed");
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace

// An empty reason is accepted because a missing or unreadable index has none set. A fresh index
// has none either, so the caller must rule that case out itself, as ReconcileForStatus does.
bool AutoSyncReason(std::string_view r) {
  return r.empty() || r == reason::kSnapshotChanged || r == reason::kGenerationMismatch ||
         r == reason::kNotReady;
}

// Optional members are left out instead of being written empty: staleness_reason without a reason,
// last_successful_at until a generation and its fact count could be read.
json::Value Status::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("enabled", Enabled);
  o.Set("serving_mode", ServingMode);
  o.Set("health", Health);
  o.Set("will_auto_sync", WillAutoSync);
  if (!StalenessReason.empty()) o.Set("staleness_reason", StalenessReason);
  o.Set("fact_count", FactCount);
  if (LastSuccessfulAt) o.Set("last_successful_at", TimeText(*LastSuccessfulAt));
  return json::Value(std::move(o));
}

json::Value Plan::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("plan_id", PlanID);
  o.Set("operation", Operation);
  o.Set("status", Status.ToJSON());
  o.Set("expires_at", TimeText(ExpiresAt));
  return json::Value(std::move(o));
}

// The top-level reason is set when the scan failed as a whole, and roots is then an empty array. A
// reason inside a root concerns that root alone.
json::Value ScanResult::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("scannable", Scannable);
  o.Set("has_sources", HasSources);
  o.Set("bounded", Bounded);
  if (!Reason.empty()) o.Set("reason", Reason);
  json::Array roots;
  for (const ScanRoot& r : Roots) {
    json::Object ro;
    ro.Set("kind", r.Kind);
    ro.Set("state", r.State);
    ro.Set("source_count", static_cast<int64_t>(r.SourceCount));
    ro.Set("capped", r.Capped);
    if (!r.Reason.empty()) ro.Set("reason", r.Reason);
    roots.push_back(json::Value(std::move(ro)));
  }
  o.Set("roots", json::Value(std::move(roots)));
  return json::Value(std::move(o));
}

std::shared_ptr<Service> NewIndexService(const std::string& home, const Config& cfg) {
  return std::make_shared<Service>(home, cfg, [cfg](const ctx::Context& c, bool rebuild) {
    return RefreshIndex(c, rebuild, cfg);
  });
}

std::shared_ptr<Service> SharedIndexService(const std::string& home, const std::string& claude_home) {
  static std::mutex mu;
  // Weak pointers let a service end with its last holder; the next call for the same pair builds a
  // new one with an empty plan table. The lock covers lookup and construction together, so two
  // threads asking at once get the same service.
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<Service>> held;
  std::lock_guard l(mu);
  std::weak_ptr<Service>& slot = held[{home, claude_home}];
  if (std::shared_ptr<Service> s = slot.lock()) return s;
  std::shared_ptr<Service> s = NewIndexService(home, DefaultIndexConfig(home, claude_home));
  slot = s;
  return s;
}

Config DefaultIndexConfig(const std::string& home, const std::string& claude_home) {
  sessions::SourceRoots roots = sessions::DefaultSourceRoots(claude_home);
  Config c;
  c.ZolvaneHome = home;
  c.ClaudeProjectsRoot = pathx::Join({roots.Claude, "projects"});
  c.CodexSessionsRoot = roots.Codex;
  c.ActivityEventsFile = pathx::Join({home, "activity", "events.ndjson"});
  c.FreshnessTimeout = std::chrono::milliseconds(200);
  c.SnapshotScanTimeout = std::chrono::nanoseconds(0);
  return c;
}

Error RefreshIndex(const ctx::Context& ctx, bool rebuild, const Config& cfg) {
  ZV_TRY_STATUS(AcceptMigration(analyticsstore::Migrate(ctx, cfg.ZolvaneHome, kMigrateWait, false)));
  // Rebuild is the inverse of Ingest's reuse flag. An ingest can also end without an error and
  // still not be ready, so the state is checked after the error.
  IngestResult r = Ingest(ctx, !rebuild, cfg);
  if (r.err) return r.err;
  if (r.state == State::kReady) return Error();
  if (r.state == State::kBusy) return ErrBusy();
  return Errorf("{}: {}", ErrSyncIncomplete(), StateWord(r.state));
}

Service::Service(std::string home, Config index, RefreshFunc refresh)
    : Home(std::move(home)), Index(std::move(index)), Refresh(std::move(refresh)) {
  Now = [] { return Clock::now(); };
  Random = SystemRandom;
}

Status Service::GetStatus(const ctx::Context& ctx) { return ReadStatus(ctx, true); }

namespace {

// What an open store says of its current generation and of the sources'
// freshness, into s (enabled, "live" so far).
void ReadStoreStatus(const ctx::Context& ctx, analyticsstore::Store& store, const Config& index,
                     bool verify, Status& s) {
  // Each early return leaves ServingMode at "live" and lets Health say why. Only a run that passes
  // Validate switches to "index".
  auto gen = store.CurrentGeneration(ctx);
  if (!gen.ok()) {
    s.Health = "missing";
    return;
  }
  // Facts that cannot be counted are "corruption", not "missing", and MaintainOnce treats the two
  // differently: missing is repaired at once, corruption only after a failed publish.
  auto count = store.CurrentFactCount(ctx);
  if (!count.ok()) {
    s.Health = "corruption";
    return;
  }
  s.FactCount = *count;
  s.LastSuccessfulAt = gen->PublishedAt;
  Freshness v = Validate(ctx, &store, index);
  if (!v.fresh) {
    s.Health = "stale";
    s.StalenessReason = v.reason;
    return;
  }
  s.ServingMode = "index";
  s.Health = "ready";
  if (!verify) return;
  // A failed deep check does not take the index out of service. It stays ready and serving, and
  // the reason alone marks it for a background publish.
  Freshness deep = Verify(ctx, &store, index);
  if (!deep.fresh) s.StalenessReason = deep.reason;
}

}  // namespace

Status Service::ReadStatus(const ctx::Context& ctx, bool verify) {
  Status s;
  s.SchemaVersion = 1;
  s.ServingMode = "live";
  // The lambda lets every stage return early while the lines after it still run, so WillAutoSync
  // is derived from the final fields on each path.
  [&] {
    auto life = analyticsstore::ReadLifecycle(Home);
    if (!life.ok()) {
      s.Health = "permission";
      return;
    }
    if (*life != Lifecycle::kEnabled) {
      s.Health = std::string(analyticsstore::LifecycleText(*life));
      return;
    }
    s.Enabled = true;
    // Read while the store's quick check, when one is due, runs beside;
    // a store that fails it says nothing.
    Status read = s;
    analyticsstore::OpenResult o =
        analyticsstore::OpenRead(ctx, Home, LeaseWait, [&](analyticsstore::Store& store) {
          ReadStoreStatus(ctx, store, Index, verify, read);
        });
    // The callback may have filled read by now, but it is dropped unless the open ended ready, so
    // no half-read counts reach the status. A ready state without a store counts as missing.
    if (o.state != State::kReady || !o.store) {
      s.Health = StateWord(o.state == State::kReady ? State::kMissing : o.state);
      return;
    }
    s = std::move(read);
  }();
  s.WillAutoSync = s.Enabled && AutoSyncReason(s.StalenessReason);
  return s;
}

Result<Plan> Service::MakePlan(const ctx::Context& ctx, std::string_view op) {
  static const std::set<std::string_view> kOps = {"enable", "disable", "refresh", "rebuild",
                                                  "delete"};
  if (kOps.count(op) == 0) return ErrInvalidOperation();
  // The lifecycle is kept beside the status because the store calls in RunChange take it as the
  // expected value. The store can then refuse a change that slipped in after the status
  // comparison.
  ZV_ASSIGN_OR_RETURN(Lifecycle life, analyticsstore::ReadLifecycle(Home));
  Plan p;
  p.Status = GetStatus(ctx);
  unsigned char raw[32];
  ZV_TRY_STATUS(Random(raw, sizeof raw));
  p.PlanID = Base64Raw(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), true);
  p.Operation = std::string(op);
  p.ExpiresAt = Now() + kPlanLife;
  // The lock is taken only for the insert. The status read opens the store and may be slow, and
  // must not hold up others who need the plan table.
  std::lock_guard<std::mutex> g(mu_);
  plans_[p.PlanID] = planned{p.Operation, p.Status, life, p.ExpiresAt, false};
  return p;
}

// Spends the plan first and checks it afterwards, so a plan refused because the status changed
// cannot be tried again.
std::pair<Status, Error> Service::Apply(const ctx::Context& ctx, const std::string& id) {
  planned plan;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = plans_.find(id);
    // The limit itself counts as expired: a plan made at 12:00:00 is refused from 12:05:00 on.
    // HasPendingPlan draws the same edge.
    if (it == plans_.end() || it->second.consumed || !(Now() < it->second.expires))
      return {Status{}, ErrUnknownPlan()};
    // Consuming the plan and raising the count happen under one lock. Two callers with the same id
    // cannot both get through, and HasPendingPlan has no moment in which it sees neither an open
    // plan nor a running one.
    it->second.consumed = true;
    plan = it->second;
    ++applying_;
  }
  // The count is lowered by a destructor so that no early return or exception leaves it raised,
  // which would keep background passes away for good.
  struct Done {
    Service* s;
    ~Done() {
      std::lock_guard<std::mutex> g(s->mu_);
      --s->applying_;
    }
  } done{this};
  // The comparison leaves the staleness reason out, so the sources are not
  // walked for it unless the status goes back to the caller.
  Status now = ReadStatus(ctx, false);
  if (!SameStatus(now, plan.status)) return {GetStatus(ctx), ErrStateChanged()};
  Error err = RunChange(ctx, plan.op, plan.lifecycle);
  // The lifecycle can still move between the comparison and the store's own check. The caller gets
  // the same answer as for a status mismatch.
  if (errors::Is(err, analyticsstore::ErrLifecycleChanged())) err = ErrStateChanged();
  return {GetStatus(ctx), err};
}

Error Service::RunChange(const ctx::Context& ctx, const std::string& op, Lifecycle planned) {
  if (!Allowed(op, planned)) return ErrNotAllowed();
  Error err;
  if (op == "enable" || op == "refresh" || op == "rebuild") {
    // Tested before migrating and enabling, so a service without a refresh function leaves the
    // store as it was.
    if (!Refresh) return ErrNoRefresh();
    ZV_TRY_STATUS(AcceptMigration(analyticsstore::Migrate(ctx, Home, kMigrateWait, true)));
    // Refresh and rebuild enable the store too. This is how a rebuild of a deleted index gets a
    // store to fill, and how the planned lifecycle is checked for all three operations.
    Verdict v = analyticsstore::EnableStore(ctx, Home, LeaseWait, planned);
    if (v.err) return v.err;
    ZV_TRY_STATUS(MutationOutcomeError("enable", v.state));
    err = Refresh(ctx, op == "rebuild");
  } else if (op == "disable") {
    Verdict v = analyticsstore::Disable(ctx, Home, LeaseWait, planned);
    if (v.err) return v.err;
    err = MutationOutcomeError("disable", v.state);
  } else {
    Verdict v = analyticsstore::DeleteStore(ctx, Home, LeaseWait, planned);
    if (v.err) return v.err;
    err = MutationOutcomeError("delete", v.state);
  }
  if (err) return err;
  // Reached only when the change took effect. A failed purge is an error for delete alone, where
  // leftover caches would outlive the index; for the other operations it is dropped.
  Error purge = PurgeCaches();
  if (purge && op == "delete") return Errorf("analytics: purge derived caches: {}", purge);
  return Error();
}

// Runs both purges even when the first fails and joins their messages. An unset OnCachePurge
// counts as success.
Error Service::PurgeCaches() {
  Error first = sessionstats::PurgeAnalyticsCache(Home);
  Error second = OnCachePurge ? OnCachePurge() : Error();
  if (first && second) return Errorf("{}\n{}", first, second);
  return first ? first : second;
}

ScanResult Service::Scan(const ctx::Context& ctx) {
  ScanResult r;
  Preview p = PreviewSources(ctx, std::chrono::seconds(5), 10000, Index);
  if (!p.reason.empty()) {
    r.Reason = p.reason;
    return r;
  }
  r.Scannable = true;
  // The flags are folded over the roots: a single reason clears Scannable, a single present root
  // sets HasSources, a single capped one sets Bounded. One root present and another with a reason
  // gives HasSources true and Scannable false.
  for (const RootPreview& root : p.roots) {
    ScanRoot s{root.Kind, root.State.empty() ? "unknown" : root.State, root.SourceCount,
               root.Capped, root.Reason};
    if (!root.Reason.empty()) r.Scannable = false;
    if (s.State == "present") r.HasSources = true;
    if (root.Capped) r.Bounded = true;
    r.Roots.push_back(std::move(s));
  }
  return r;
}

bool Service::HasPendingPlan() {
  Time now = Now();
  std::lock_guard<std::mutex> g(mu_);
  // Running plans are counted apart from the table because they are already consumed there, and
  // may even expire and be pruned before they finish.
  bool pending = applying_ > 0;
  for (auto it = plans_.begin(); it != plans_.end();) {
    if (!(it->second.expires > now)) {
      it = plans_.erase(it);
      continue;
    }
    if (!it->second.consumed) pending = true;
    ++it;
  }
  return pending;
}

// ---- Maintenance ----

Error Service::Publish(const ctx::Context& ctx) {
  IngestResult r;
  if (IngestStep) {
    r = IngestStep(ctx, Index);
  } else {
    if (Error err =
            AcceptMigration(analyticsstore::Migrate(ctx, Index.ZolvaneHome, kMigrateWait, false)))
      r = {State::kMigrationError, err};
    else
      r = Ingest(ctx, true, Index);
  }
  if (r.err) return r.err;
  // A new generation makes the caches derived from the old one outdated. A failed purge is not
  // reported, since the publish itself has succeeded.
  if (r.state == State::kReady) {
    (void)PurgeCaches();
    return Error();
  }
  if (r.state == State::kBusy) return ErrBusy();
  return Errorf("{}: {}", ErrSyncIncomplete(), StateWord(r.state));
}

// Needs a status read with the deep check, since changed sources show only in its reason. An index
// that serves with an empty reason is fresh and left alone; without that test, AutoSyncReason's
// acceptance of the empty reason would publish on every pass.
Error Service::ReconcileForStatus(const ctx::Context& ctx, const Status& s) {
  const bool fresh = s.ServingMode == "index" && s.StalenessReason.empty();
  if (!s.Enabled || fresh || !AutoSyncReason(s.StalenessReason)) return Error();
  return Publish(ctx);
}

Error Service::ReconcileOnce(const ctx::Context& ctx) {
  return ReconcileForStatus(ctx, GetStatus(ctx));
}

Error Service::AutoEnable(const ctx::Context& ctx) {
  if (Error err = analyticsstore::DiscardInterruptedSetup(ctx, Home, LeaseWait))
    return LifecycleRace(err);
  ZV_TRY_STATUS(AcceptMigration(analyticsstore::Migrate(ctx, Home, kMigrateWait, true)));
  // Expects the lifecycle to be still uninitialized, so a decision made by someone else in the
  // meantime is not overwritten.
  Verdict v = analyticsstore::EnableStore(ctx, Home, LeaseWait, Lifecycle::kUninitialized);
  if (v.err) {
    ZV_TRY_STATUS(LifecycleRace(v.err));
  } else {
    ZV_TRY_STATUS(MutationOutcomeError("enable", v.state));
  }
  return Publish(ctx);
}

Error Service::AutoRepair(const ctx::Context& ctx) {
  // The rebuild is bound to the enabled lifecycle: if the index is disabled or deleted at the same
  // moment, the pass ends without an error and without publishing.
  Verdict v =
      analyticsstore::RebuildUnreadableIfLifecycle(ctx, Home, LeaseWait, Lifecycle::kEnabled);
  if (v.err) return LifecycleRace(v.err);
  ZV_TRY_STATUS(MutationOutcomeError("rebuild", v.state));
  return Publish(ctx);
}

// Records the time as it says yes, so the turn is used up whether or not the repair succeeds.
// After a yes at 10:00 it says no at 10:59 and yes again at 11:00.
bool Service::RepairDue() {
  std::lock_guard<std::mutex> g(mu_);
  Time now = Now();
  if (last_repair_ && now - *last_repair_ < std::chrono::hours(1)) return false;
  last_repair_ = now;
  return true;
}

Error Service::MaintainOnce(const ctx::Context& ctx) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(Lifecycle life, analyticsstore::ReadLifecycle(Home));
  // Only an index that was never set up is enabled here. A disabled or deleted one has Enabled
  // false and falls through to ReconcileForStatus, which does nothing for it.
  if (life == Lifecycle::kUninitialized) return AutoEnable(ctx);
  Status s = GetStatus(ctx);
  if (s.Enabled && s.Health == "missing") return AutoRepair(ctx);
  Error err = ReconcileForStatus(ctx, s);
  // A failed publish may point to an unreadable database, so the status is read again. After
  // cancellation the failure says nothing about the store and is returned as it is.
  if (!err || ctx.Done()) return err;
  Status again = GetStatus(ctx);
  // RepairDue must stay last in this condition, because asking it uses up the hourly turn.
  if (again.Enabled && (again.Health == "corruption" || again.Health == "migration-error") &&
      RepairDue())
    return AutoRepair(ctx);
  return err;
}

// ---- Reconciler ----

bool WaitFor(const ctx::Context& ctx, std::chrono::nanoseconds d) {
  // A zero or negative delay does not sleep, yet still reports a context that has already ended.
  if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
  return !ctx.SleepFor(d);
}

// With d = 100 ns, b is 10 and the draw runs from 0 to 19, so the result lies between 90 and 109.
// Below 10 ns b is 0 and d is returned as it is, since the draw would have an empty range.
std::chrono::nanoseconds JitterDelay(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return d;
  int64_t b = d.count() / 10;
  if (b == 0) return d;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> draw(0, 2 * b - 1);
  return std::chrono::nanoseconds(d.count() - b + draw(rng));
}

void Reconciler::Run(const ctx::Context& ctx) {
  using std::chrono::nanoseconds;
  if (Interval <= nanoseconds::zero()) Interval = std::chrono::minutes(5);
  if (InitialDelay < nanoseconds::zero()) InitialDelay = std::chrono::seconds(45);
  if (MaxBackoff <= nanoseconds::zero()) MaxBackoff = std::chrono::minutes(30);
  // Must follow the defaults above. An Interval of one hour with the default MaxBackoff of 30
  // minutes raises the latter to one hour; otherwise repeated failures would be retried sooner
  // than successes.
  if (MaxBackoff < Interval) MaxBackoff = Interval;
  if (!Logf) Logf = [](const std::string&) {};
  if (!wait) wait = WaitFor;
  if (!jitter) jitter = JitterDelay;
  if (service == nullptr) return;
  if (!wait(ctx, InitialDelay)) return;
  nanoseconds previous{0};
  for (;;) {
    // A pass skipped for a plan counts as a success, so it also resets the backoff.
    Error err = service->HasPendingPlan() ? Error() : service->MaintainOnce(ctx);
    nanoseconds next;
    if (!err) {
      next = Interval;
      previous = nanoseconds::zero();
    } else {
      // The first failure waits one Interval and each further one doubles it: with the defaults 5,
      // 10, 20, then 30 minutes. Comparing with half of MaxBackoff first keeps the doubling from
      // overflowing. previous holds the delay before jitter, so the random part does not build up.
      if (previous == nanoseconds::zero()) {
        next = Interval;
      } else if (previous.count() > MaxBackoff.count() / 2) {
        next = MaxBackoff;
      } else {
        next = std::min(previous * 2, MaxBackoff);
      }
      Logf(fmt::format("[!] analytics: automatic sync deferred: {}\n", err));
      previous = next;
    }
    if (!wait(ctx, jitter(next))) return;
  }
}

}  // namespace zv::analyticsindex
