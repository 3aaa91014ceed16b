// AuditAPI: the page's pages of the secrets audit ledger, newest first,
// filtered by secret, agent, decision, source, time range and whether local
// value comparisons are shown.
//
// Every member of the query is checked before the ledger is opened (page
// size, vocabulary, RFC 3339 bounds, range order, cursor), so a bad query
// answers its own text and reads nothing. The ledger's query reads one row
// past the page to tell whether more follow; the cursor it hands back is
// "<ms>:<id>" of the last row, so rows sharing a millisecond are never
// skipped or repeated across pages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "state/operationalstore/store.h"

namespace zv::api {

struct SecretAuditFilter {
  int64_t PageSize = 100;
  operationalstore::SecretsAuditFilter Filter;
};
// The page size and the ledger filter of a page's query; the page size is
// set even when an error follows.
Result<SecretAuditFilter> BuildSecretAuditFilter(const json::Object& query, int64_t* page_size);
// Milliseconds since the epoch of a bound, 0 for an empty one.
Result<int64_t> ParseSecretAuditBound(std::string_view name, std::string_view text);
json::Value SecretAuditEntryToDTO(const operationalstore::SecretsAuditEvent& row);

// QuerySecretAudit(query): one page of the ledger of home.
Result<json::Value> QuerySecretAudit(const std::string& home, const json::Object& query);

std::shared_ptr<BoundObject> NewAuditAPI(std::string home);

}  // namespace zv::api
