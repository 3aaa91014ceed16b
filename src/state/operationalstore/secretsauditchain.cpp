// The secrets ledger's chain. Every row's digest covers the digest of the
// row inserted before it, and the newest digest with the row count lives in
// a file beside the database (secrets-audit.chain), so rows that SQL
// deleted, changed, reordered or added without zv no longer match it.
//
// The file holds the committed head and, while a write is under way, the
// head that write proposes: it is written before the transaction commits
// and made the committed one after, so a write killed in between leaves a
// database that matches one of the two. Retention prunes only the oldest
// rows by insertion order, folding them into the chain's base first.
//
// Folding every row on every write makes each write slower than the last,
// so the file also keeps a checkpoint of the committed head a check last
// verified, sealed by the caller's key. A write that finds it intact (same
// head, same row count, the newest row still folding onto it) trusts the
// older rows and folds only its own; anything else falls back to folding
// every row. An edit to an older row that leaves the count and the newest
// row alone is caught by a full check (`zv secrets audit --verify`), which
// drops the checkpoint so that writes stop until the chain is repaired.
#include <sodium.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "state/operationalstore/internal.h"
#include "state/operationalstore/secretsauditchain.h"
#include "platform/digest/hex.h"

namespace zv::operationalstore {

const Error& ErrSecretsAuditChainBroken() {
  static const Error e = Error::Sentinel("operationalstore: the secrets audit ledger's chain is broken");
  return e;
}

std::string SecretsAuditFloorProblem(std::string_view store_id, int64_t count, const SecretsAuditFloor& floor) {
  if (floor.count <= 0) return "";
  if (store_id != floor.store_id)
    return fmt::format("the ledger is not the one zv last wrote, which held {} rows (its database was removed or "
                       "replaced)",
                       floor.count);
  if (count < floor.count)
    return fmt::format("the ledger's chain holds {} rows where zv last recorded {} (rows were removed, and its head "
                       "with them)",
                       count, floor.count);
  return "";
}

namespace chain {

namespace {

constexpr std::string_view kDomain = "zolvane secrets audit chain v1\n";
constexpr std::string_view kMarkerKey = "secrets_audit_chain";
constexpr std::string_view kCheckpointDomain = "zolvane secrets audit checkpoint v1\n";

std::string Genesis() { return std::string(64, '0'); }

json::Value HeadJSON(const Head& h) {
  json::Object o;
  o.Set("storeId", h.store_id);
  o.Set("baseCount", static_cast<long long>(h.base_count));
  o.Set("baseDigest", h.base_digest);
  o.Set("count", static_cast<long long>(h.count));
  o.Set("digest", h.digest);
  return o;
}

std::optional<Head> HeadFrom(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  Head h;
  h.store_id = v->GetString("storeId");
  h.base_digest = v->GetString("baseDigest");
  h.digest = v->GetString("digest");
  const json::Value* bc = v->Get("baseCount");
  const json::Value* c = v->Get("count");
  if (!bc || !c || !bc->GetInt64(&h.base_count) || !c->GetInt64(&h.count)) return std::nullopt;
  if (h.base_digest.size() != 64 || h.digest.size() != 64 || h.base_count < 0 || h.count < h.base_count)
    return std::nullopt;
  return h;
}

json::Value CheckpointJSON(const Checkpoint& c) {
  json::Object o;
  o.Set("head", HeadJSON(c.head));
  o.Set("lastRowid", static_cast<long long>(c.last_rowid));
  o.Set("prevDigest", c.prev_digest);
  return o;
}

std::string CheckpointMAC(const std::string& key, const Checkpoint& c) {
  std::string text = std::string(kCheckpointDomain) + json::Compact(CheckpointJSON(c));
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_auth_hmacsha256_final(&st, mac);
  return digest::LowerHex(mac, sizeof mac);
}

std::optional<Checkpoint> CheckpointFrom(const json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<Head> head = HeadFrom(v->Get("head"));
  const json::Value* rowid = v->Get("lastRowid");
  if (!head || !rowid) return std::nullopt;
  Checkpoint c;
  c.head = *head;
  c.prev_digest = v->GetString("prevDigest");
  c.mac = v->GetString("mac");
  if (!rowid->GetInt64(&c.last_rowid)) return std::nullopt;
  return c;
}

const char* kRowColumns =
    "id, created_at_ms, ref, project, agent_fingerprint, agent_label, purpose, decision, source, session_id, "
    "error_code, context";

SecretsAuditEvent RowOf(const sqlitedb::Stmt& st) {
  SecretsAuditEvent ev;
  ev.ID = st.Text(0);
  ev.CreatedAtMS = st.Int(1);
  ev.Ref = st.Text(2);
  ev.Project = st.Text(3);
  ev.AgentFingerprint = st.Text(4);
  ev.AgentLabel = st.Text(5);
  ev.Purpose = st.Text(6);
  ev.Decision = st.Text(7);
  ev.Source = st.Text(8);
  ev.SessionID = st.Text(9);
  ev.ErrorCode = st.Text(10);
  ev.Context = st.Text(11);
  return ev;
}

}  // namespace

std::string HeadPath(const StorePaths& paths) { return pathx::Join({paths.root, "secrets-audit.chain"}); }

std::string Fold(const std::string& prev, const SecretsAuditEvent& ev) {
  json::Array row;
  for (const std::string* s : {&ev.ID, &ev.Ref, &ev.Project, &ev.AgentFingerprint, &ev.AgentLabel, &ev.Purpose,
                               &ev.Decision, &ev.Source, &ev.SessionID, &ev.ErrorCode, &ev.Context})
    row.push_back(json::Value(*s));
  row.push_back(json::Value(static_cast<long long>(ev.CreatedAtMS)));
  std::string text = std::string(kDomain) + prev + "\n" + json::Encode(json::Value(std::move(row)));
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest::LowerHex(out, sizeof out);
}

Result<HeadFile> ReadHead(const std::string& path) {
  HeadFile f;
  auto text = fsutil::ReadFileSharingReplace(path);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return f;
    return Errorf("operationalstore: read {}: {}", path, text.error());
  }
  f.present = true;
  auto v = json::Decode(*text);
  if (!v.ok() || !v->is_object()) return f;  // present, but holds no head: broken
  f.committed = HeadFrom(v->Get("committed"));
  f.proposed = HeadFrom(v->Get("proposed"));
  f.checkpoint = CheckpointFrom(v->Get("checkpoint"));
  return f;
}

Error WriteHead(const std::string& path, const HeadFile& f) {
  json::Object o;
  o.Set("version", 1);
  if (f.committed) o.Set("committed", HeadJSON(*f.committed));
  if (f.proposed) o.Set("proposed", HeadJSON(*f.proposed));
  if (f.checkpoint) {
    json::Value c = CheckpointJSON(*f.checkpoint);
    c.as_object().Set("mac", f.checkpoint->mac);
    o.Set("checkpoint", std::move(c));
  }
  if (Error e = fsutil::WriteFileAtomicDurable(path, json::Encode(o) + "\n", 0600))
    return Errorf("operationalstore: write the secrets audit chain head {}: {}", path, e);
  return {};
}

Result<std::vector<SecretsAuditEvent>> RowsInOrder(const QueryFn& query) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, query(fmt::format("SELECT {} FROM secrets_audit ORDER BY rowid", kRowColumns)));
  std::vector<SecretsAuditEvent> out;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(bool more, st.Step());
    if (!more) break;
    out.push_back(RowOf(st));
  }
  return out;
}

namespace {

Result<std::string> MetadataValue(const QueryFn& query, std::string_view key) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, query(fmt::format("SELECT value FROM store_metadata WHERE key = '{}'", key)));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Text(0) : std::string();
}

// The head the rows give when folded from the base of `from`, and the
// digest before the newest row.
Head Recompute(const Head& from, const std::vector<SecretsAuditEvent>& rows, std::string* prev = nullptr) {
  Head h = from;
  h.count = from.base_count + static_cast<int64_t>(rows.size());
  h.digest = from.base_digest;
  for (const auto& r : rows) {
    if (prev) *prev = h.digest;
    h.digest = Fold(h.digest, r);
  }
  return h;
}

std::string CountProblem(int64_t rows, int64_t recorded) {
  return fmt::format("the ledger holds {} rows where its chain records {} (rows were removed or added)", rows,
                     recorded);
}

constexpr std::string_view kChangedProblem = "a row no longer matches its chain digest (rows were changed or reordered)";

}  // namespace

Result<Head> StartHead(const QueryFn& query) {
  ZV_ASSIGN_OR_RETURN(std::vector<SecretsAuditEvent> rows, RowsInOrder(query));
  Head genesis;
  ZV_ASSIGN_OR_RETURN(genesis.store_id, MetadataValue(query, "store_id"));
  genesis.base_digest = Genesis();
  return Recompute(genesis, rows);
}

Error RefuseTriggers(const QueryFn& query) {
  // The store defines no triggers: any is someone else's, and one on the
  // ledger could drop or rewrite the rows a release writes.
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' "
                                               "ORDER BY name LIMIT 1"));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return {};
  return Errorf("{}: the database holds a trigger zv did not make ({} on {}); nothing is released while it is there: "
                "drop it (DROP TRIGGER {}), then `zv secrets audit --restart-chain` if rows went missing",
                ErrSecretsAuditChainBroken(), st.Text(0), st.Text(1), st.Text(0));
}

Result<Verified> Verify(const QueryFn& query, const HeadFile& file) {
  Verified v;
  ZV_ASSIGN_OR_RETURN(v.rows, RowsInOrder(query));
  v.rows_folded = static_cast<int64_t>(v.rows.size());
  ZV_ASSIGN_OR_RETURN(std::string store_id, MetadataValue(query, "store_id"));
  ZV_ASSIGN_OR_RETURN(std::string marker, MetadataValue(query, kMarkerKey));
  Head genesis;
  genesis.store_id = store_id;
  genesis.base_digest = Genesis();
  bool same_store = (file.committed && file.committed->store_id == store_id) ||
                    (file.proposed && file.proposed->store_id == store_id);
  if (!file.present || (!same_store && marker.empty())) {
    // No chain for this database yet (a ledger from before the chain, or a
    // database made afresh): the rows as they stand start it. A database
    // that has kept a chain says so, and then its head must be there.
    if (!marker.empty()) {
      v.problem = "the chain head file is missing while the ledger has kept a chain";
      return v;
    }
    v.head = Recompute(genesis, v.rows, &v.prev_digest);
    v.adopted = true;
    return v;
  }
  for (const std::optional<Head>* candidate : {&file.proposed, &file.committed}) {
    if (!*candidate || (*candidate)->store_id != store_id) continue;
    std::string prev;
    Head got = Recompute(**candidate, v.rows, &prev);
    if (got.count == (*candidate)->count && got.digest == (*candidate)->digest) {
      v.head = **candidate;
      v.prev_digest = std::move(prev);
      return v;
    }
  }
  const std::optional<Head>& want = file.committed ? file.committed : file.proposed;
  if (!want) {
    v.problem = "the chain head file holds no head";
  } else if (want->store_id != store_id) {
    v.problem = "the chain head belongs to another database";
  } else {
    int64_t have = want->base_count + static_cast<int64_t>(v.rows.size());
    if (have != want->count)
      v.problem = CountProblem(static_cast<int64_t>(v.rows.size()), want->count - want->base_count);
    else
      v.problem = std::string(kChangedProblem);
  }
  return v;
}

Result<int64_t> LastRowid(const QueryFn& query) {
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st, query("SELECT COALESCE(MAX(rowid), 0) FROM secrets_audit"));
  ZV_ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int(0) : int64_t{0};
}

Result<std::string> TailProblem(const QueryFn& query, const Head& head, int64_t last_rowid,
                                const std::string& prev_digest) {
  // A bare COUNT(*) counts the cells of the smallest index's pages without
  // decoding a row: far cheaper than folding them, and what catches a row
  // removed from the middle. (Asked together with MAX(rowid), SQLite would
  // visit every row for both; apart, the maximum is one descent.)
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt counted, query("SELECT COUNT(*) FROM secrets_audit"));
  ZV_ASSIGN_OR_RETURN(bool row, counted.Step());
  int64_t rows = row ? counted.Int(0) : 0;
  if (rows != head.count - head.base_count) return CountProblem(rows, head.count - head.base_count);
  ZV_ASSIGN_OR_RETURN(int64_t newest, LastRowid(query));
  if (newest != last_rowid) return std::string(kChangedProblem);
  if (rows == 0) return head.digest == head.base_digest ? std::string() : std::string(kChangedProblem);
  ZV_ASSIGN_OR_RETURN(sqlitedb::Stmt st,
                      query(fmt::format("SELECT {} FROM secrets_audit WHERE rowid = {}", kRowColumns, last_rowid)));
  ZV_ASSIGN_OR_RETURN(bool found, st.Step());
  if (!found || Fold(prev_digest, RowOf(st)) != head.digest) return std::string(kChangedProblem);
  return std::string();
}

Checkpoint SealCheckpoint(const std::string& key, const Head& head, int64_t last_rowid, std::string prev_digest) {
  Checkpoint c{head, last_rowid, std::move(prev_digest), ""};
  c.mac = CheckpointMAC(key, c);
  return c;
}

Result<Verified> VerifyFrom(const QueryFn& query, const HeadFile& file, const std::string& key) {
  const std::optional<Checkpoint>& cp = file.checkpoint;
  bool sealed = !key.empty() && cp && file.committed && cp->head == *file.committed &&
                cp->mac.size() == crypto_auth_hmacsha256_BYTES * 2 &&
                sodium_memcmp(cp->mac.data(), CheckpointMAC(key, *cp).data(), cp->mac.size()) == 0;
  if (sealed) {
    ZV_ASSIGN_OR_RETURN(std::string store_id, MetadataValue(query, "store_id"));
    if (store_id == cp->head.store_id) {
      ZV_ASSIGN_OR_RETURN(std::string problem, TailProblem(query, cp->head, cp->last_rowid, cp->prev_digest));
      if (problem.empty()) {
        Verified v;
        v.head = cp->head;
        v.prev_digest = cp->prev_digest;
        v.from_checkpoint = true;
        v.rows_folded = cp->head.count > cp->head.base_count ? 1 : 0;
        return v;
      }
    }
  }
  return Verify(query, file);
}

Error BrokenError(const std::string& problem, const std::string& head_path) {
  return Errorf("{}: {}; nothing is released while it is broken. `zv secrets audit` shows the ledger, and `zv "
                "secrets audit --restart-chain`, run by you at a terminal, starts a new chain from the rows as they "
                "stand (head {})",
                ErrSecretsAuditChainBroken(), problem, head_path);
}

std::string MarkerSQL() {
  return fmt::format("INSERT OR IGNORE INTO store_metadata (key, value) VALUES ('{}', '1')", kMarkerKey);
}

}  // namespace chain

Result<SecretsAuditChainState> Service::CheckSecretsAuditChain(const ctx::Context& ctx, SecretsAuditCheck how) {
  if (!db_.open()) return ErrStoreClosed();
  ZV_TRY_STATUS(ctx.Err());
  chain::QueryFn query = [this](std::string_view sql) { return db_.Prepare(sql); };
  const std::string head_path = chain::HeadPath(paths_);
  ZV_ASSIGN_OR_RETURN(chain::HeadFile file, chain::ReadHead(head_path));
  SecretsAuditChainState state;
  // A broken chain takes the checkpoint with it, so that writes fold every
  // row again and refuse until the operator restarts the chain. The store's
  // exclusive lease is held, as for any write.
  auto drop_checkpoint = [&]() -> Error {
    if (read_only_ || !file.checkpoint) return {};
    file.checkpoint.reset();
    return chain::WriteHead(head_path, file);
  };
  if (Error e = chain::RefuseTriggers(query)) {
    if (!errors::Is(e, ErrSecretsAuditChainBroken())) return e;
    state.intact = false;
    state.problem = e.Message().substr(ErrSecretsAuditChainBroken().Message().size() + 2);
    ZV_TRY_STATUS(drop_checkpoint());
    return state;
  }
  Result<chain::Verified> checked = how == SecretsAuditCheck::kFull
                                        ? chain::Verify(query, file)
                                        : chain::VerifyFrom(query, file, audit_checkpoint_key_);
  if (!checked.ok()) return checked.error();
  chain::Verified& v = *checked;
  audit_rows_folded_ += v.rows_folded;
  state.intact = v.problem.empty();
  state.problem = v.problem;
  state.started = v.adopted;
  state.from_checkpoint = v.from_checkpoint;
  if (!state.intact) {
    ZV_TRY_STATUS(drop_checkpoint());
    state.rows = static_cast<int64_t>(v.rows.size());
    return state;
  }
  state.store_id = v.head.store_id;
  state.count = v.head.count;
  state.rows = v.head.count - v.head.base_count;
  // A full check that found the chain whole leaves the checkpoint the next
  // write starts from; a ledger not chained yet gets its head from a write.
  if (!v.from_checkpoint && !v.adopted && !read_only_ && !audit_checkpoint_key_.empty()) {
    ZV_ASSIGN_OR_RETURN(int64_t last_rowid, chain::LastRowid(query));
    ZV_TRY_STATUS(chain::WriteHead(
        head_path, {true, v.head, std::nullopt,
                    chain::SealCheckpoint(audit_checkpoint_key_, v.head, last_rowid, v.prev_digest)}));
  }
  return state;
}

Error Service::RestartSecretsAuditChain(const ctx::Context& ctx, SecretsAuditEvent restart_row) {
  if (!db_.open()) return ErrStoreClosed();
  const std::string head_path = chain::HeadPath(paths_);
  Error err = Mutate(ctx, [&](const ctx::Context&, DBTX& tx) -> Error {
    chain::QueryFn query = [&tx](std::string_view sql) { return tx.Query(sql); };
    ZV_TRY_STATUS(chain::RefuseTriggers(query));
    // The rows as they stand become the chain's start; the next write adds
    // the restart row onto it through the ordinary checks.
    ZV_ASSIGN_OR_RETURN(chain::Head fresh, chain::StartHead(query));
    ZV_TRY_STATUS(chain::WriteHead(head_path, {true, fresh, std::nullopt, std::nullopt}));
    return {};
  });
  if (err) return err;
  return RecordSecretsAudit(ctx, std::move(restart_row));
}

}  // namespace zv::operationalstore
