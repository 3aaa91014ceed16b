// The secrets audit ledger: one row per decision about releasing a secret
// (release, refusal, block, approval request, throttle refusal, answer), in
// the operational store's secrets_audit table. A row never holds a value.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/profile.h"

namespace zv::operationalstore {
class Service;
struct SecretsAuditEvent;
struct SecretsAuditFilter;
}  // namespace zv::operationalstore

namespace zv::secrets {

const Error& ErrAuditLedgerUnavailable();  // "secrets: audit ledger is unavailable"
const Error& ErrAuditQuery();              // "secrets audit"

struct AuditRecord {
  Time At{};  // zero: the time of writing
  std::string Ref, Project, Fingerprint, AgentLabel, Purpose;
  std::string Decision;  // "allow", "block" or "deny"
  std::string Source;    // "cli", "adapter" or "desktop"
  std::string SessionID, ErrorCode, Context;
};

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual Error Record(const ctx::Context& ctx, const AuditRecord& rec) = 0;
};

// Writes into a store the caller holds open.
class StoreAuditSink : public AuditSink {
 public:
  explicit StoreAuditSink(operationalstore::Service* svc) : svc_(svc) {}
  Error Record(const ctx::Context& ctx, const AuditRecord& rec) override;
  // The rows in one transaction, in order: all of them or none.
  Error RecordAll(const ctx::Context& ctx, const std::vector<AuditRecord>& recs);

 private:
  operationalstore::Service* svc_;
};

// Opens the home's store (exclusive lease, 2 seconds) for each write.
class HomeAuditSink : public AuditSink {
 public:
  // Empty home: the product home.
  static Result<HomeAuditSink> New(const std::string& home = {});
  Error Record(const ctx::Context& ctx, const AuditRecord& rec) override;
  // How many were written (all of them or none: they go in one
  // transaction), and the failure.
  std::pair<int, Error> RecordAll(const ctx::Context& ctx, const std::vector<AuditRecord>& recs);
  Result<bool> LedgerExists() const;
  const std::string& Home() const { return home_; }
  // From here on the ledger stays open between rows, so a run that writes
  // many rows opens it (and waits for its lease) once. Release closes it
  // again; a caller holds it only while it writes, never across a wait of
  // its own, since other processes wait for the lease meanwhile.
  void Hold();
  void Release();

 private:
  struct Held;
  std::string home_;
  std::chrono::nanoseconds lease_wait_ = std::chrono::seconds(2);
  bool hold_ = false;
  std::shared_ptr<Held> held_;
};

// A store that is busy, damaged or of another schema; the text says what
// to do. Unwraps to its base.
struct StoreNotReady {
  std::string health;
};
const StoreNotReady* AsStoreNotReady(const Error& err);
Error StoreNotReadyError(const ctx::Context& ctx, const std::string& home, std::string_view health, const Error& base);

// The context text: the caller's text, "host:<host>", "exec:<env>=<path>".
std::string CombineContext(std::string_view text, std::string_view host, const ExecTarget& exec);

struct AuditPage {
  std::vector<operationalstore::SecretsAuditEvent> rows;
  std::string next_cursor;
  bool has_more = false;
  int64_t limit = 0;
  // The ledger's chain: broken when rows were removed, added, changed or
  // reordered behind zv's back, or a trigger sits on the database.
  bool chain_intact = true;
  std::string chain_problem;
  int64_t chain_rows = 0;
  // Every row folded, rather than the older ones vouched for by the sealed
  // checkpoint a full check left.
  bool chain_verified_whole = false;
};
// verify: fold every row of the chain, not only what the checkpoint has
// not vouched for.
Result<AuditPage> QueryAudit(const ctx::Context& ctx, const std::string& home, int64_t limit,
                             const operationalstore::SecretsAuditFilter& filter, bool verify = false);
// Starts a new chain over a broken ledger, its first row recording the
// problem it ends; false when the chain was intact and nothing changed.
Result<bool> RestartAuditChain(const ctx::Context& ctx, const std::string& home);

// 100 for 0 (and, with an error, for a negative request); at most 500.
std::pair<int64_t, Error> ResolveAuditPageLimit(int64_t requested);
Error CheckAuditVocabulary(std::string_view label, std::string_view value, const std::vector<std::string>& allowed);
struct AuditCursor {
  int64_t ms = 0;
  std::string id;
};
Result<AuditCursor> ParseAuditCursor(std::string_view text);

int64_t UnixMillis(Time t);

// The row of a record as the store takes it.
operationalstore::SecretsAuditEvent ToAuditEvent(const AuditRecord& rec);

}  // namespace zv::secrets
