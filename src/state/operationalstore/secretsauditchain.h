// The secrets ledger's chain, shared by the ledger's writes, its pruning and
// its check (secretsauditchain.cpp), and the sealed checkpoint that lets a
// write trust the rows a full check already verified.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "state/operationalstore/store.h"
#include "platform/sqlitedb/sqlitedb.h"

namespace zv::operationalstore::chain {

// The chain after base_count rows were pruned (their fold is base_digest)
// and count rows were written in all; store_id names the database.
struct Head {
  std::string store_id;
  int64_t base_count = 0;
  std::string base_digest;
  int64_t count = 0;
  std::string digest;
  bool operator==(const Head&) const = default;
};
// The committed head as last verified, with what a write needs to trust it
// without folding the rows again: the newest row's rowid and the digest
// before that row. mac seals all of it under the caller's key, so a ledger
// edited together with its checkpoint no longer matches.
struct Checkpoint {
  Head head;
  int64_t last_rowid = 0;
  std::string prev_digest;
  std::string mac;
};
struct HeadFile {
  bool present = false;
  std::optional<Head> committed, proposed;
  std::optional<Checkpoint> checkpoint;
};
using QueryFn = std::function<Result<sqlitedb::Stmt>(std::string_view sql)>;

std::string HeadPath(const StorePaths& paths);
// The digest of a row after prev.
std::string Fold(const std::string& prev, const SecretsAuditEvent& ev);
Result<HeadFile> ReadHead(const std::string& path);
Error WriteHead(const std::string& path, const HeadFile& f);
// Every row, by insertion order.
Result<std::vector<SecretsAuditEvent>> RowsInOrder(const QueryFn& query);
// ErrSecretsAuditChainBroken, naming the trigger, when the database has one.
Error RefuseTriggers(const QueryFn& query);

struct Verified {
  Head head;             // the head the rows match, when problem is empty
  std::string problem;   // why they match none
  bool adopted = false;  // no chain yet: the rows start one
  std::vector<SecretsAuditEvent> rows;  // empty when the checkpoint vouched
  std::string prev_digest;              // the digest before the newest row
  bool from_checkpoint = false;
  int64_t rows_folded = 0;  // how many rows this check read and folded
};
// Every row folded from the head file's heads.
Result<Verified> Verify(const QueryFn& query, const HeadFile& file);
// The checkpoint's head when it still holds (its seal under key, the
// committed head, the row count and the newest row all match), else every
// row as Verify does. An empty key never trusts a checkpoint.
Result<Verified> VerifyFrom(const QueryFn& query, const HeadFile& file, const std::string& key);
// The newest row's rowid, 0 for an empty ledger.
Result<int64_t> LastRowid(const QueryFn& query);
// Why the ledger's row count and newest row do not end at head; empty when
// they do.
Result<std::string> TailProblem(const QueryFn& query, const Head& head, int64_t last_rowid,
                                const std::string& prev_digest);
Checkpoint SealCheckpoint(const std::string& key, const Head& head, int64_t last_rowid, std::string prev_digest);
// The head of a chain that starts at the rows as they stand.
Result<Head> StartHead(const QueryFn& query);
Error BrokenError(const std::string& problem, const std::string& head_path);
// Records in the database that it keeps a chain.
std::string MarkerSQL();

}  // namespace zv::operationalstore::chain
