/*
 * Keeps requests for secret releases in a JSON file until an operator answers them, turns an
 * answer into a grant or an audited denial, and limits how often one agent may ask. PendingStore
 * reads, changes and rewrites the whole file under a lock, matching requests by normalized scope.
 * ApprovalRecorder writes the lasting effect of an answer first and clears the pending request
 * afterwards, tagging a failure with its stage. The throttles keep no counters: they read the
 * agent's recent rows from the audit ledger, decide, then append the row that later decisions will
 * count.
 */
#include "secrets/secrets/approvals.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"
#include "secrets/secrets/index.h"

namespace zv::secrets {

const Error& ErrInvalidPendingRequest() {
  static const Error e = Error::Sentinel("secrets: invalid pending request");
  return e;
}
const Error& ErrPendingCorrupt() {
  static const Error e = Error::Sentinel("secrets: pending file is corrupt");
  return e;
}
// Takes over only the text of ErrInvalidGrant, so this sentinel alone does not match that one;
// FreshApprovalRequired below attaches both.
const Error& ErrFreshApprovalRequired() {
  static const Error e = Error::Sentinel(
      Errorf("{}: a synced vault policy requires a fresh approval for each use; answer allow once or deny",
             ErrInvalidGrant())
          .Message());
  return e;
}

namespace {

constexpr int kPendingSchemaMax = 2;
// Measured from LastSeen, not FirstSeen, so a request that keeps being repeated does not lapse.
constexpr auto kPendingExpiry = std::chrono::hours(24);

Error FreshApprovalRequired() {
  return Error::Wrapping(ErrFreshApprovalRequired().Message(), {ErrFreshApprovalRequired(), ErrInvalidGrant()});
}

// An unreadable time becomes the zero Time. For LastSeen that is the clock's epoch, so the next
// Prune drops the entry as long expired.
Time ParseTime(const std::string& text) {
  auto t = timefmt::ParseRFC3339(text);
  return t.ok() ? *t : Time{};
}

json::Value ToJSON(const PendingRequest& r) {
  json::Object o;
  PutScopeJSON(o, r.Scope);
  if (!r.AgentLabel.empty()) o.Set("agentLabel", r.AgentLabel);
  if (!r.SessionID.empty()) o.Set("sessionId", r.SessionID);
  if (r.FreshApproval) o.Set("freshApproval", true);
  o.Set("firstSeen", timefmt::FormatRFC3339NanoUTC(r.FirstSeen));
  o.Set("lastSeen", timefmt::FormatRFC3339NanoUTC(r.LastSeen));
  o.Set("count", static_cast<long long>(r.Count));
  return json::Value(std::move(o));
}

// Tolerates damaged fields instead of failing the whole file: a freshApproval that is not a
// boolean leaves false, and a failed count read is ignored. The ref is brought to NFC so that
// canonically equivalent spellings compare as one ref.
PendingRequest FromJSON(const json::Value& v) {
  PendingRequest r;
  r.Scope = ScopeFromJSON(v);
  r.Scope.Ref = NFC(r.Scope.Ref);
  r.AgentLabel = v.GetString("agentLabel");
  r.SessionID = v.GetString("sessionId");
  if (const json::Value* f = v.Get("freshApproval"); f && f->is_bool()) r.FreshApproval = f->as_bool();
  r.FirstSeen = ParseTime(v.GetString("firstSeen"));
  r.LastSeen = ParseTime(v.GetString("lastSeen"));
  if (const json::Value* c = v.Get("count")) (void)c->GetInt64(&r.Count);
  return r;
}

// An entry last seen exactly 24 hours ago is dropped too. The result says whether anything went,
// which List uses to avoid rewriting an unchanged file.
bool Prune(std::vector<PendingRequest>& reqs, Time now) {
  size_t before = reqs.size();
  std::erase_if(reqs, [&](const PendingRequest& r) { return now - r.LastSeen >= kPendingExpiry; });
  return reqs.size() != before;
}

}  // namespace

// Record calls this after normalizing, so the checks apply to the scope that will be stored. The
// ref gets the stricter character test, because it is the name an operator decides on.
Error ValidatePending(const PendingRequest& r) {
  if (r.Scope.Ref.empty())
    return Errorf("{}: no ref; an entry with no secret name cannot be answered", ErrInvalidPendingRequest());
  if (r.Scope.Project.empty())
    return Errorf("{}: no project; use DefaultProject for a caller outside one", ErrInvalidPendingRequest());
  if (HasUnsafeRefRune(r.Scope.Ref) || HasUnsafeTextRune(r.Scope.Project) || HasUnsafeTextRune(r.Scope.Purpose) ||
      HasUnsafeTextRune(r.AgentLabel) || HasUnsafeTextRune(r.SessionID))
    return Errorf(
        "{}: a field contains a control, bidi or line-separator character, or the ref contains an invisible one such "
        "as a zero-width space, which an operator would read as different text than was written",
        ErrInvalidPendingRequest());
  if (Error e = ValidateExecTarget(r.Scope.Exec)) return Errorf("{}: {}", ErrInvalidPendingRequest(), e);
  return {};
}

Result<PendingStore> PendingStore::Open(const std::string& path) {
  PendingStore s;
  if (!path.empty()) {
    s.path_ = path;
    return s;
  }
  ZV_ASSIGN_OR_RETURN(std::string home, ZolvaneHome());
  s.path_ = pathx::Join({home, "secrets", "pending.json"});
  return s;
}

// Takes no lock; callers run it inside WithLock so that what they read is still current when they
// save. A missing or blank file is an empty list, but unreadable or malformed content is an error,
// which keeps a following Save from replacing it.
Result<std::vector<PendingRequest>> PendingStore::Load() const {
  std::vector<PendingRequest> out;
  auto text = ReadFileDirect(path_);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return out;
    return Errorf("secrets: read pending {}: {}", path_, text.error());
  }
  if (strutil::TrimSpace(*text).empty()) return out;
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) {
    Error parse = v.ok() ? Error::New("json: pending file is not an object") : v.error();
    return Error::Wrapping(
        fmt::format("secrets: parse pending {}: {}: {}", path_, ErrPendingCorrupt().Message(), parse.Message()),
        {ErrPendingCorrupt(), parse});
  }
  // A file without a schemaVersion counts as 0 and is accepted. A newer one is refused before its
  // entries are read, since saving it again would drop fields this code does not know.
  int64_t version = 0;
  if (const json::Value* sv = v->Get("schemaVersion")) (void)sv->GetInt64(&version);
  if (version > kPendingSchemaMax)
    return Errorf("secrets: pending file {} has schemaVersion {}, newer than this build understands ({})", path_,
                  version, kPendingSchemaMax);
  if (const json::Value* reqs = v->Get("requests"); reqs && reqs->is_array())
    for (const json::Value& r : reqs->as_array())
      if (r.is_object()) out.push_back(FromJSON(r));
  return out;
}

// Replaces the whole file, so reqs must be the full list. One request with an exec target raises
// the version to 2; without any it stays at 1.
Error PendingStore::Save(const std::vector<PendingRequest>& reqs) const {
  bool exec = std::any_of(reqs.begin(), reqs.end(), [](const PendingRequest& r) { return !r.Scope.Exec.IsZero(); });
  json::Array list;
  for (const PendingRequest& r : reqs) list.push_back(ToJSON(r));
  json::Object doc;
  doc.Set("schemaVersion", exec ? 2 : 1);
  doc.Set("requests", json::Value(std::move(list)));
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir pending dir: {}", e);
  if (Error e = fsutil::WriteFileAtomicDurable(path_, EncodeStateFile(json::Value(std::move(doc))), 0600))
    return Errorf("secrets: write pending {}: {}", path_, e);
  return {};
}

// Makes body's load, change and save one step for everyone using the same lock path. The directory
// is created first because the lock file lives in it.
Error PendingStore::WithLock(const ctx::Context& ctx, const std::function<Error()>& body) const {
  if (Error e = fsutil::MkdirAll(pathx::Dir(path_), 0700)) return Errorf("secrets: mkdir pending dir: {}", e);
  auto lock = lockhome::AcquirePath(ctx, path_ + ".lock", lock_timeout_);
  if (!lock.ok()) return Errorf("secrets: acquire pending lock: {}", lock.error());
  Error e = body();
  (void)lock->Unlock();
  return e;
}

Error PendingStore::Record(const ctx::Context& ctx, PendingRequest req) const {
  req.Scope = req.Scope.Normalized();
  ZV_TRY_STATUS(ValidatePending(req));
  return WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(auto reqs, Load());
    Time t = now();
    // Pruning before the search means a lapsed entry is not revived: one with Count 7, last seen
    // 25 hours ago, is replaced by a new entry with Count 1.
    Prune(reqs, t);
    auto same = std::find_if(reqs.begin(), reqs.end(), [&](const PendingRequest& r) { return r.Scope == req.Scope; });
    if (same != reqs.end()) {
      // The newest session and FreshApproval win, but an empty label keeps the known one.
      // FirstSeen stays, and with it the entry's place in List.
      same->Count += 1;
      same->LastSeen = t;
      same->SessionID = req.SessionID;
      same->FreshApproval = req.FreshApproval;
      if (!req.AgentLabel.empty()) same->AgentLabel = req.AgentLabel;
    } else {
      req.FirstSeen = req.LastSeen = t;
      req.Count = 1;
      reqs.push_back(req);
    }
    return Save(reqs);
  });
}

Result<std::vector<PendingRequest>> PendingStore::List(const ctx::Context& ctx) const {
  std::vector<PendingRequest> out;
  Error e = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(out, Load());
    // Only a list that lost entries is written back. The sort below works on the returned copy and
    // does not change the order in the file.
    if (Prune(out, now())) ZV_TRY_STATUS(Save(out));
    return {};
  });
  if (e) return e;
  std::stable_sort(out.begin(), out.end(), [](const PendingRequest& a, const PendingRequest& b) {
    if (a.FirstSeen != b.FirstSeen) return a.FirstSeen < b.FirstSeen;
    return a.Scope.Ref < b.Scope.Ref;
  });
  return out;
}

Result<int> PendingStore::Resolve(const ctx::Context& ctx, const GrantScope& scope) const {
  // Record stores normalized scopes, so the same scope spelled differently would match nothing
  // without this step.
  GrantScope s = scope.Normalized();
  int removed = 0;
  Error e = WithLock(ctx, [&]() -> Error {
    ZV_ASSIGN_OR_RETURN(auto reqs, Load());
    removed = static_cast<int>(std::erase_if(reqs, [&](const PendingRequest& r) { return r.Scope == s; }));
    return Save(reqs);
  });
  if (e) return e;
  return removed;
}

// ---- answers ----

std::string_view ApprovalStageText(ApprovalStage s) {
  switch (s) {
    case ApprovalStage::kAudit: return "audit";
    case ApprovalStage::kGrant: return "grant";
    case ApprovalStage::kResolve: break;
  }
  return "resolve";
}

const ApprovalFailure* AsApprovalError(const Error& err) { return errors::As<ApprovalFailure>(err); }

namespace {

// A kResolve failure means the grant or denial is already recorded and only the clearing failed;
// the prefix makes that visible in the message.
Error StageError(ApprovalStage stage, const Error& cause) {
  std::string text = stage == ApprovalStage::kResolve ? "clear the answered request: " + cause.Message() : cause.Message();
  return Error::Typed(std::move(text), ApprovalFailure{stage}, {cause});
}

}  // namespace

// A denial writes an audit row and no grant; once, ttl and persist write a grant and no audit row
// here. Deny needs Audit and the others need Grants, while a null Pending just means no request is
// cleared.
Result<ApprovalOutcome> ApprovalRecorder::Apply(const ctx::Context& ctx, std::string_view answer,
                                                std::chrono::seconds ttl, const PendingRequest& req) const {
  ApprovalOutcome out;
  out.Answer = std::string(answer);
  if (answer == "deny") {
    if (!Audit) return StageError(ApprovalStage::kAudit, ErrAuditLedgerUnavailable());
    AuditRecord row;
    row.Ref = req.Scope.Ref;
    row.Project = req.Scope.Project;
    row.Fingerprint = req.Scope.Fingerprint;
    row.AgentLabel = req.AgentLabel;
    row.Purpose = req.Scope.Purpose;
    row.SessionID = req.SessionID;
    row.Decision = "deny";
    row.ErrorCode = "approval_denied";
    row.Source = Source;
    row.Context = CombineContext(Context, "", req.Scope.Exec);
    // The denial must reach the ledger before the request is cleared; if this fails, the request
    // stays pending and can be answered again.
    if (Error e = Audit->Record(ctx, row)) return StageError(ApprovalStage::kAudit, e);
    if (Pending)
      if (auto r = Pending->Resolve(ctx, req.Scope); !r.ok()) return StageError(ApprovalStage::kResolve, r.error());
    return out;
  }
  if (answer != "once" && answer != "ttl" && answer != "persist")
    return Error::New("secrets: answer the request with deny, once, ttl, or persist");
  // A ttl or persist grant would cover later uses without asking again, so only once is accepted
  // here.
  if (req.FreshApproval && answer != "once") return StageError(ApprovalStage::kGrant, FreshApprovalRequired());
  if (!Grants) return StageError(ApprovalStage::kGrant, Error::New("secrets: no grants store to record the answer in"));
  Grant g;
  g.Scope = req.Scope;
  // Widens the grant only. The pending entry was filed under the original project, so Resolve
  // below still has to be given req.Scope unchanged.
  if (RepoWide) {
    auto slot = RepoProjectSlot(req.Scope.Project);
    if (!slot.ok())
      return StageError(ApprovalStage::kGrant,
                        Errorf("{}: {}; answer it without the repository-wide option to allow this project only",
                               ErrInvalidGrant(), slot.error()));
    g.Scope.Project = *slot;
    out.Project = *slot;
  }
  g.AgentLabel = req.AgentLabel;
  g.State = "allow";
  g.CreatedBy = CreatedBy;
  // Both once and ttl expire at now plus ttl: with 600 seconds, once yields a grant with a
  // ten-minute expiry and a single use. Persist ignores ttl.
  if (answer != "persist") {
    g.ExpiresAt = now() + ttl;
    out.ExpiresAt = g.ExpiresAt;
  }
  if (answer == "once") {
    g.UsesRemaining = 1;
    out.SingleUse = true;
  }
  if (Error e = Grants->Record(ctx, g)) return StageError(ApprovalStage::kGrant, e);
  if (Pending)
    if (auto r = Pending->Resolve(ctx, req.Scope); !r.ok()) return StageError(ApprovalStage::kResolve, r.error());
  return out;
}

// ---- the throttle ----

namespace {

int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

constexpr int64_t kHistoryCap = 4096;

// Reads the ledger and writes nothing. A rate_limited row younger than Cooldown refuses the
// request; otherwise the approval_pending rows inside Window are counted. With Max 12, eleven such
// rows admit the next request and twelve refuse it.
Result<Admission> Decide(const ctx::Context& ctx, operationalstore::Service* svc, const RateLimitPolicy& p,
                         const std::string& fingerprint, Time now) {
  if (!p.Enforced()) return Admission{true, {}};
  int64_t now_ms = UnixMillis(now);
  // The earlier of the two limits: with a 60 s Window and a 300 s Cooldown, rows up to 300 s old
  // still matter.
  int64_t cutoff = std::min(now_ms - Millis(p.Window), now_ms - Millis(p.Cooldown));
  // For Max 12 the first read asks for 26 rows, then 52, 104 and so on up to kHistoryCap.
  int64_t want = 2 * p.Max + 2;
  std::vector<operationalstore::SecretsAuditEvent> rows;
  bool complete = false;
  for (;;) {
    operationalstore::SecretsAuditFilter f;
    f.AgentFingerprint = fingerprint;
    f.Limit = want;
    auto got = svc->Readers().SecretsAudit(ctx, f);
    if (!got.ok()) return Errorf("{}: {}", ErrAuditLedgerUnavailable(), got.error().Message());
    rows = std::move(got).value();
    // Relies on rows coming newest first. A short page means the history is exhausted; a last row
    // at or before cutoff means the rest is too old to matter. The size test runs first, so back()
    // is not called on an empty page.
    if (static_cast<int64_t>(rows.size()) < want || rows.back().CreatedAtMS <= cutoff) {
      complete = true;
      break;
    }
    // At the cap complete stays false, and the request is refused with the full Cooldown instead
    // of being judged on partial history.
    if (want >= kHistoryCap) break;
    want = std::min(want * 2, kHistoryCap);
  }
  if (complete) {
    int64_t count = 0;
    for (const auto& r : rows) {
      if (r.ErrorCode == "rate_limited" && now_ms - r.CreatedAtMS < Millis(p.Cooldown))
        return Admission{false, p.Cooldown - std::chrono::milliseconds(now_ms - r.CreatedAtMS)};
      if (r.ErrorCode == "approval_pending" && r.CreatedAtMS > now_ms - Millis(p.Window)) ++count;
    }
    if (count < p.Max) return Admission{true, {}};
  }
  return Admission{false, p.Cooldown};
}

}  // namespace

// The service is borrowed and must outlive this object. An empty clock falls back to the system
// clock.
LedgerThrottle::LedgerThrottle(operationalstore::Service* svc, RateLimitPolicy policy, std::function<Time()> now)
    : svc_(svc), policy_(policy), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

// Decides before writing, so a request does not count itself. If its row cannot be written the
// caller gets an error, not an admission, because later decisions could not see it.
Result<Admission> LedgerThrottle::Admit(const ctx::Context& ctx, AuditRecord rec) {
  if (!svc_) return Errorf("{}: no operational store", ErrAuditLedgerUnavailable());
  Time now = now_();
  if (rec.At == Time{}) rec.At = now;
  // Admission lets a request be filed but releases no secret, so both outcomes are denials and
  // ErrorCode tells them apart. A rate_limited row also starts a new cooldown for later calls.
  rec.Decision = "deny";
  ZV_ASSIGN_OR_RETURN(Admission a, Decide(ctx, svc_, policy_, rec.Fingerprint, now));
  rec.ErrorCode = a.Admitted ? "approval_pending" : "rate_limited";
  StoreAuditSink sink(svc_);
  ZV_TRY_STATUS(sink.Record(ctx, rec));
  return a;
}

Result<HomeThrottle> HomeThrottle::New(const std::string& home, RateLimitPolicy policy) {
  HomeThrottle t;
  t.policy_ = policy;
  if (!home.empty()) {
    t.home_ = home;
    return t;
  }
  auto h = ZolvaneHome();
  if (!h.ok()) return Errorf("{}: {}", ErrAuditLedgerUnavailable(), h.error().Message());
  t.home_ = *h;
  return t;
}

// Opens the store for one decision and closes it again. The inner throttle only borrows the
// service, so its result is taken before the close.
Result<Admission> HomeThrottle::Admit(const ctx::Context& ctx, AuditRecord rec) {
  if (home_.empty()) return Errorf("{}: no operational store", ErrAuditLedgerUnavailable());
  auto opened = operationalstore::Open(ctx, home_, lease_wait_);
  if (opened.err) return Errorf("{}: {}", ErrAuditLedgerUnavailable(), opened.err.Message());
  if (opened.health != operationalstore::Health::kReady || !opened.service)
    return StoreNotReadyError(ctx, home_, operationalstore::HealthText(opened.health), ErrAuditLedgerUnavailable());
  LedgerThrottle inner(opened.service.get(), policy_, now);
  auto a = inner.Admit(ctx, std::move(rec));
  (void)opened.service->Close(ctx);
  return a;
}

}  // namespace zv::secrets
