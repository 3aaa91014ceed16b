// The secrets ledger's chain, shared by the ledger's writes, its pruning and
// its check (secretsauditchain.cpp).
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
};
struct HeadFile {
  bool present = false;
  std::optional<Head> committed, proposed;
};
using QueryFn = std::function<Result<sqlitedb::Stmt>(std::string_view sql)>;

std::string HeadPath(const storePaths& paths);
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
  std::vector<SecretsAuditEvent> rows;
};
Result<Verified> Verify(const QueryFn& query, const HeadFile& file);
// The head of a chain that starts at the rows as they stand.
Result<Head> StartHead(const QueryFn& query);
Error BrokenError(const std::string& problem, const std::string& head_path);
// Records in the database that it keeps a chain.
std::string MarkerSQL();

}  // namespace zv::operationalstore::chain
