/*
 * Writes decisions about secrets to the audit ledger in the operational store, reads them back in
 * pages, and checks or restarts the chain over its rows. The ledger's head, a store id and a row
 * count, is also recorded in the secrets directory: a write loads it as a floor, appends, then
 * records the new head, so a ledger that shrank can be noticed. StoreAuditSink does this on a
 * service it is given, while HomeAuditSink opens the store itself and can keep it open between
 * writes. QueryAudit and RestartAuditChain measure the chain against the same floor.
 */
#include "secrets/secrets/audit.h"

#include <cstdlib>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/operationalstore/store.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"

namespace zv::secrets {

const Error& ErrAuditLedgerUnavailable() {
  static const Error e = Error::Sentinel("secrets: audit ledger is unavailable");
  return e;
}
const Error& ErrAuditQuery() {
  static const Error e = Error::Sentinel("secrets audit");
  return e;
}

namespace {

// The store's own error is kept as text only: the ledger's failure is what
// the writer acts on.
Error Unavailable(const Error& cause) {
  return Errorf("{}: {}", ErrAuditLedgerUnavailable(), cause.Message());
}

Error NoStore() { return Errorf("{}: no operational store", ErrAuditLedgerUnavailable()); }

// The head record is read from and written to this directory, so both sides have to build the path
// here.
std::string SecretsDirOf(const std::string& home) { return pathx::Join({home, "secrets"}); }

// The ledger's head as the seal key's record keeps it, and the key its
// checkpoint is sealed with.
struct LedgerRecord {
  std::optional<operationalstore::SecretsAuditFloor> floor;
  std::string checkpoint_key;
};
// An empty home yields no floor and an empty key. A record without a head also leaves floor unset,
// which callers take as nothing to compare with.
Result<LedgerRecord> LedgerRecordOf(const std::string& home) {
  if (home.empty()) return LedgerRecord{};
  ZV_ASSIGN_OR_RETURN(RecordedLedger rec, ReadRecordedLedger(SecretsDirOf(home)));
  LedgerRecord out;
  out.checkpoint_key = std::move(rec.checkpoint_key);
  if (rec.head) out.floor = operationalstore::SecretsAuditFloor{rec.head->store_id, rec.head->count};
  return out;
}

}  // namespace

int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A record without a time is stamped with the current one. LedgerThrottle fills At beforehand, so
// its row carries the same instant its decision used.
operationalstore::SecretsAuditEvent ToAuditEvent(const AuditRecord& r) {
  operationalstore::SecretsAuditEvent ev;
  ev.CreatedAtMS = UnixMillis(r.At == Time{} ? std::chrono::system_clock::now() : r.At);
  ev.Ref = r.Ref;
  ev.Project = r.Project;
  ev.AgentFingerprint = r.Fingerprint;
  ev.AgentLabel = r.AgentLabel;
  ev.Purpose = r.Purpose;
  ev.Decision = r.Decision;
  ev.Source = r.Source;
  ev.SessionID = r.SessionID;
  ev.ErrorCode = r.ErrorCode;
  ev.Context = r.Context;
  return ev;
}

Error StoreAuditSink::Record(const ctx::Context& ctx, const AuditRecord& rec) { return RecordAll(ctx, {rec}); }

// The order matters: the recorded head and key are loaded first so the append can be checked
// against them, and the new head is recorded only once the append succeeded. Failures come back as
// ErrAuditLedgerUnavailable with the cause as text.
Error StoreAuditSink::RecordAll(const ctx::Context& ctx, const std::vector<AuditRecord>& recs) {
  if (!svc_) return NoStore();
  // The head recorded beside the seal key catches a ledger that was removed
  // or cut short together with its chain head file.
  const std::string& home = svc_->Paths().home;
  auto ledger = LedgerRecordOf(home);
  if (!ledger.ok()) return Unavailable(ledger.error());
  svc_->SetSecretsAuditCheckpointKey(ledger->checkpoint_key);
  std::vector<operationalstore::SecretsAuditEvent> events;
  events.reserve(recs.size());
  for (const AuditRecord& r : recs) events.push_back(ToAuditEvent(r));
  auto head = svc_->RecordSecretsAudit(ctx, std::move(events), ledger->floor);
  if (!head.ok()) return Unavailable(head.error());
  // A service without a home has no place for a head record, just as LedgerRecordOf had none to
  // read. An error here comes after the rows were appended.
  if (!home.empty())
    if (Error e = RecordLedgerHead(SecretsDirOf(home), LedgerHead{head->store_id, head->count})) return Unavailable(e);
  return {};
}

Result<HomeAuditSink> HomeAuditSink::New(const std::string& home) {
  HomeAuditSink s;
  if (!home.empty()) {
    s.home_ = home;
    return s;
  }
  auto h = ZolvaneHome();
  if (!h.ok()) return Unavailable(h.error());
  s.home_ = *h;
  return s;
}

Error HomeAuditSink::Record(const ctx::Context& ctx, const AuditRecord& rec) { return RecordAll(ctx, {rec}).second; }

// Owns the service kept open between writes. The destructor has no caller's context to use, so it
// closes with the background one; a service moved out beforehand leaves nothing to close.
struct HomeAuditSink::Held {
  std::unique_ptr<operationalstore::Service> service;
  ~Held() {
    if (service) (void)service->Close(ctx::Context::Background());
  }
};

void HomeAuditSink::Hold() { hold_ = true; }

// Dropping held_ lets Held's destructor close the store once no other owner is left. Later writes
// open and close it per call again.
void HomeAuditSink::Release() {
  hold_ = false;
  held_.reset();
}

// Returns either the full batch size or 0, with the error. An empty batch still opens the store,
// so it reports whether the ledger can be opened without writing a row.
std::pair<int, Error> HomeAuditSink::RecordAll(const ctx::Context& ctx, const std::vector<AuditRecord>& recs) {
  if (home_.empty()) return {0, NoStore()};
  std::unique_ptr<operationalstore::Service> service;
  // The service leaves held_ before it is used, so a failed write cannot leave it there for the
  // next call.
  if (held_) {
    service = std::move(held_->service);
    held_.reset();
  } else {
    auto opened = operationalstore::Open(ctx, home_, lease_wait_);
    if (opened.health != operationalstore::Health::kReady || !opened.service) {
      if (opened.err) return {0, Unavailable(opened.err)};
      return {0,
              StoreNotReadyError(ctx, home_, operationalstore::HealthText(opened.health), ErrAuditLedgerUnavailable())};
    }
    service = std::move(opened.service);
  }
  Error first = recs.empty() ? Error() : StoreAuditSink(service.get()).RecordAll(ctx, recs);
  int written = first ? 0 : static_cast<int>(recs.size());
  // A failed write may have left the connection in any state: the next
  // row opens the ledger afresh.
  if (hold_ && !first) {
    held_ = std::make_shared<Held>();
    held_->service = std::move(service);
  } else {
    (void)service->Close(ctx);
  }
  return {written, first};
}

// Lstat does not follow links, so a symbolic link at the store's path counts as existing even if
// its target is gone. Errors other than absence are returned, not read as false.
Result<bool> HomeAuditSink::LedgerExists() const {
  if (home_.empty()) return NoStore();
  auto path = operationalstore::StorePath(home_);
  if (!path.ok()) return Unavailable(path.error());
  auto info = fsutil::Lstat(*path);
  if (info.ok()) return true;
  if (fsutil::IsNotExist(info.error())) return false;
  return Unavailable(info.error());
}

const StoreNotReady* AsStoreNotReady(const Error& err) { return errors::As<StoreNotReady>(err); }

// Inspects the store again to obtain a remedy for the message. The result carries the health text
// as a StoreNotReady value and base as its cause, so callers can test for either.
Error StoreNotReadyError(const ctx::Context& ctx, const std::string& home, std::string_view health, const Error& base) {
  auto [inspection, _] = operationalstore::Inspect(ctx, home, std::chrono::milliseconds(200));
  // The state may have changed since the failed opening, for example from busy to ready. The
  // remedy must fit the health named in the message, so the inspection is rebuilt with that health
  // and only its path is kept.
  if (operationalstore::HealthText(inspection.health) != health) {
    operationalstore::Inspection fallback;
    fallback.Path = inspection.Path;
    fallback.StoreSchema = 0;
    // Keep the opening's health for the remedy.
    for (auto h : {operationalstore::Health::kReady, operationalstore::Health::kMissing, operationalstore::Health::kBusy,
                   operationalstore::Health::kPermission, operationalstore::Health::kCorrupt,
                   operationalstore::Health::kIncompatible, operationalstore::Health::kNewerSchema,
                   operationalstore::Health::kForeignDatabase})
      if (operationalstore::HealthText(h) == health) fallback.health = h;
    inspection = fallback;
  }
  std::string msg = fmt::format("{}: operational store is {}", base.Message(), health);
  std::string remedy = inspection.Remedy();
  if (!remedy.empty()) msg += ": " + remedy;
  msg += "; `zv data status` shows the store's state";
  return Error::Typed(msg, StoreNotReady{std::string(health)}, {base}).WithPublicSummary(msg);
}

// Empty parts are left out together with their separator. Text "ci", host "h1" and an exec target
// with Env "TOKEN" and Path "/bin/x" give "ci host:h1 exec:TOKEN=/bin/x".
std::string CombineContext(std::string_view text, std::string_view host, const ExecTarget& exec) {
  std::vector<std::string> parts;
  if (!text.empty()) parts.emplace_back(text);
  if (!host.empty()) parts.push_back("host:" + std::string(host));
  if (!exec.IsZero()) parts.push_back("exec:" + exec.Env + "=" + exec.Path);
  return strutil::Join(parts, " ");
}

// Zero means the default of 100, and 501 is lowered to 500 without an error. A negative request is
// an error, though the returned number is still a usable 100.
std::pair<int64_t, Error> ResolveAuditPageLimit(int64_t requested) {
  if (requested < 0) return {100, Error::New(fmt::format("secrets audit: a page cannot hold {} rows", requested))};
  if (requested == 0) return {100, {}};
  if (requested > 500) return {500, {}};
  return {requested, {}};
}

// An empty value means no filter and passes. Otherwise the match is exact, including case, and the
// error lists the accepted words.
Error CheckAuditVocabulary(std::string_view label, std::string_view value, const std::vector<std::string>& allowed) {
  if (value.empty()) return {};
  for (const std::string& a : allowed)
    if (a == value) return {};
  return Error::New(fmt::format("secrets audit: {} {} is not one of {}", label, json::Quote(value, false),
                                strutil::Join(allowed, ", ")));
}

// Reads the "milliseconds:id" form that QueryAudit writes: "1700000000000:abc" becomes
// 1700000000000 and "abc". Blank text gives an empty cursor, which is not an error.
Result<AuditCursor> ParseAuditCursor(std::string_view text) {
  std::string t(strutil::TrimSpace(text));
  if (t.empty()) return AuditCursor{};
  auto bad = [&] {
    return Error::New(fmt::format("secrets audit: {} is not a page cursor; pass back the nextCursor a page returned",
                                  json::Quote(t, false)));
  };
  // Splitting at the first colon lets the id contain colons itself.
  size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string ms = t.substr(0, colon);
  for (char c : ms)
    if (c < '0' || c > '9') return bad();
  // Eighteen digits always fit in int64_t, so strtoll below cannot overflow. The digit check above
  // has already ruled out signs and spaces.
  if (ms.size() > 18) return bad();
  int64_t v = std::strtoll(ms.c_str(), nullptr, 10);
  std::string id = t.substr(colon + 1);
  if (v <= 0 || strutil::TrimSpace(id).empty()) return bad();
  return AuditCursor{v, id};
}

// The limit must be at least 1, as ResolveAuditPageLimit yields, because the cursor is built from
// the last row kept. A broken chain is not an error: the page is returned with chain_intact false
// and the problem described.
Result<AuditPage> QueryAudit(const ctx::Context& ctx, const std::string& home, int64_t limit,
                             const operationalstore::SecretsAuditFilter& filter, bool verify) {
  // Loaded before the rows and the chain are read, so that rows another writer appends meanwhile
  // can only put the chain ahead of this floor.
  auto ledger = LedgerRecordOf(home);
  if (!ledger.ok()) return Errorf("secrets audit: {}", ledger.error());
  auto opened = operationalstore::Open(ctx, home, std::chrono::seconds(2));
  if (opened.health != operationalstore::Health::kReady || !opened.service) {
    if (opened.err)
      return Errorf("secrets audit: open operational store: {}", opened.err);
    return StoreNotReadyError(ctx, home, operationalstore::HealthText(opened.health), ErrAuditQuery());
  }
  opened.service->SetSecretsAuditCheckpointKey(ledger->checkpoint_key);
  operationalstore::SecretsAuditFilter f = filter;
  // One row beyond the page shows whether more follow. With a limit of 100 it asks for 101; if all
  // arrive, the last is dropped and the cursor names row 100. Any Limit set in filter is
  // overwritten.
  f.Limit = limit + 1;
  auto rows = opened.service->Readers().SecretsAudit(ctx, f);
  auto chain = opened.service->CheckSecretsAuditChain(
      ctx, verify ? operationalstore::SecretsAuditCheck::kFull : operationalstore::SecretsAuditCheck::kFromCheckpoint);
  (void)opened.service->Close(ctx);
  if (!rows.ok()) return Errorf("secrets audit: {}", rows.error());
  if (!chain.ok()) return Errorf("secrets audit: check the ledger's chain: {}", chain.error());
  AuditPage page;
  page.chain_intact = chain->intact;
  page.chain_problem = chain->problem;
  page.chain_rows = chain->rows;
  page.chain_verified_whole = !chain->from_checkpoint;
  // A chain can be consistent in itself and still have lost its newest rows, which only the floor
  // reveals. A problem the chain check already found is kept.
  if (page.chain_intact && ledger->floor)
    if (std::string short_of = operationalstore::SecretsAuditFloorProblem(chain->store_id, chain->count, *ledger->floor);
        !short_of.empty()) {
      page.chain_intact = false;
      page.chain_problem = short_of;
    }
  page.limit = limit;
  page.rows = std::move(rows).value();
  if (static_cast<int64_t>(page.rows.size()) > limit) {
    page.rows.resize(static_cast<size_t>(limit));
    page.has_more = true;
    page.next_cursor = std::to_string(page.rows.back().CreatedAtMS) + ":" + page.rows.back().ID;
  }
  return page;
}

// Returns false, changing nothing, when the chain is intact and meets the recorded floor. True
// means a new chain was started and its head recorded.
Result<bool> RestartAuditChain(const ctx::Context& ctx, const std::string& home) {
  auto ledger = LedgerRecordOf(home);
  if (!ledger.ok()) return Errorf("secrets audit: {}", ledger.error());
  auto opened = operationalstore::Open(ctx, home, std::chrono::seconds(2));
  if (opened.health != operationalstore::Health::kReady || !opened.service) {
    if (opened.err) return Errorf("secrets audit: open operational store: {}", opened.err);
    return StoreNotReadyError(ctx, home, operationalstore::HealthText(opened.health), ErrAuditQuery());
  }
  // Closes the store on each of the returns below. It is declared after opened, so it runs while
  // the service still exists.
  struct Closer {
    operationalstore::Service* s;
    const ctx::Context& ctx;
    ~Closer() { (void)s->Close(ctx); }
  } closer{opened.service.get(), ctx};
  opened.service->SetSecretsAuditCheckpointKey(ledger->checkpoint_key);
  auto state = opened.service->CheckSecretsAuditChain(ctx);
  if (!state.ok()) return Errorf("secrets audit: check the ledger's chain: {}", state.error());
  std::string problem = state->problem;
  if (state->intact) {
    if (ledger->floor) problem = operationalstore::SecretsAuditFloorProblem(state->store_id, state->count, *ledger->floor);
    if (problem.empty()) return false;
  }
  // The restart leaves its own row in the ledger, and Context keeps the problem that led to it.
  AuditRecord row;
  row.Ref = "(ledger)";
  row.Purpose = "restart the ledger chain";
  row.Decision = "deny";
  row.Source = "cli";
  row.ErrorCode = "chain_restarted";
  row.Context = problem;
  if (Error e = opened.service->RestartSecretsAuditChain(ctx, ToAuditEvent(row)))
    return Errorf("secrets audit: restart the ledger's chain: {}", e);
  // The new chain is the one the record keeps from here, shorter or not.
  auto after = opened.service->CheckSecretsAuditChain(ctx);
  if (!after.ok()) return Errorf("secrets audit: check the ledger's chain: {}", after.error());
  // The count comes from checking the chain again after the restart, so the record describes what
  // the store now holds.
  if (Error e = RecordLedgerHead(SecretsDirOf(home), LedgerHead{after->store_id, after->count}, true))
    return Errorf("secrets audit: record the ledger's head: {}", e);
  return true;
}

}  // namespace zv::secrets
