/*
 * Answers one audit query: the request's members become a typed filter, the ledger returns one
 * page of rows, and each row is copied into a document for the page. The whole query is checked
 * while the filter is built, so a bad member ends the call before the ledger is queried. No paging
 * state is kept here; the page sends nextCursor back as cursor to continue.
 */
#include "gui/api/audit.h"

#include "base/ctx/context.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "gui/api/vaultdocs.h"
#include "secrets/secrets/audit.h"
#include "secrets/secrets/trust.h"

namespace zv::api {
namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

}  // namespace

// Blank text gives 0, which the range check treats as no bound. Other text becomes milliseconds
// since the epoch, so 1970-01-01T00:00:01Z gives 1000. The name serves only to tell the bounds
// apart in the error.
Result<int64_t> ParseSecretAuditBound(std::string_view name, std::string_view text) {
  std::string t = Trimmed(text);
  if (t.empty()) return int64_t{0};
  auto at = timefmt::ParseRFC3339(t);
  if (!at.ok()) {
    return Errorf("secrets audit: {} {} is not an RFC3339 timestamp", name, strutil::Quote(t));
  }
  return secrets::UnixMillis(*at);
}

Result<SecretAuditFilter> BuildSecretAuditFilter(const json::Object& query, int64_t* page_size) {
  SecretAuditFilter out;
  ZV_ASSIGN_OR_RETURN(int64_t limit, MemberInt(query, "limit"));
  auto [size, limit_err] = secrets::ResolveAuditPageLimit(limit);
  out.PageSize = size;
  // Written before the limit error is returned, so a caller that passes page_size gets the
  // resolved size even when the limit is refused. Null skips it.
  if (page_size != nullptr) *page_size = size;
  if (limit_err) return limit_err;
  operationalstore::SecretsAuditFilter& f = out.Filter;
  ZV_ASSIGN_OR_RETURN(std::string ref, MemberString(query, "ref"));
  ZV_ASSIGN_OR_RETURN(std::string fingerprint, MemberString(query, "fingerprint"));
  ZV_ASSIGN_OR_RETURN(std::string decision, MemberString(query, "decision"));
  ZV_ASSIGN_OR_RETURN(std::string source, MemberString(query, "source"));
  ZV_ASSIGN_OR_RETURN(std::string since, MemberString(query, "since"));
  ZV_ASSIGN_OR_RETURN(std::string until, MemberString(query, "until"));
  ZV_ASSIGN_OR_RETURN(std::string cursor, MemberString(query, "cursor"));
  ZV_ASSIGN_OR_RETURN(f.ExcludeCompareChecks, MemberBool(query, "excludeCompareChecks"));
  f.Ref = Trimmed(ref);
  f.AgentFingerprint = secrets::NormalizeFingerprint(fingerprint);
  f.Decision = Trimmed(decision);
  f.Source = Trimmed(source);
  // Checks the trimmed word, so spaces around a valid decision do not get it refused.
  if (Error err = secrets::CheckAuditVocabulary("decision", f.Decision, {"allow", "block", "deny"}); err) {
    return err;
  }
  if (Error err = secrets::CheckAuditVocabulary("source", f.Source, {"adapter", "cli", "desktop"}); err) {
    return err;
  }
  ZV_ASSIGN_OR_RETURN(f.SinceMS, ParseSecretAuditBound("since", since));
  ZV_ASSIGN_OR_RETURN(f.UntilMS, ParseSecretAuditBound("until", until));
  // A bound at or before the epoch is no bound, here as in the ledger.
  if (f.SinceMS > 0 && f.UntilMS > 0 && f.SinceMS >= f.UntilMS) {
    // Equal bounds are refused as well: 5000 to 5000 fails, 5000 to 5001 passes.
    return Error::New("secrets audit: the range ends at or before it starts");
  }
  // The cursor carries a time and a row id, and both must reach the filter together, as they mark
  // one position in the ledger.
  ZV_ASSIGN_OR_RETURN(secrets::AuditCursor c, secrets::ParseAuditCursor(cursor));
  f.BeforeCreatedAtMS = c.ms;
  f.BeforeID = c.id;
  f.Limit = size;
  return out;
}

json::Value SecretAuditEntryToDTO(const operationalstore::SecretsAuditEvent& row) {
  secrets::Time at{std::chrono::milliseconds(row.CreatedAtMS)};
  return json::Object{{"id", row.ID},
                      {"at", FormatSecretTime(at)},
                      {"ref", row.Ref},
                      {"project", row.Project},
                      {"fingerprint", row.AgentFingerprint},
                      {"short", secrets::FingerprintShort(row.AgentFingerprint)},
                      {"agentLabel", row.AgentLabel},
                      {"purpose", row.Purpose},
                      {"decision", row.Decision},
                      {"source", row.Source},
                      {"sessionId", row.SessionID},
                      {"errorCode", row.ErrorCode},
                      {"context", row.Context}};
}

Result<json::Value> QuerySecretAudit(const std::string& home, const json::Object& query) {
  ZV_ASSIGN_OR_RETURN(SecretAuditFilter f, BuildSecretAuditFilter(query, nullptr));
  ZV_ASSIGN_OR_RETURN(secrets::AuditPage page,
                      secrets::QueryAudit(ctx::Context::Background(), home, f.PageSize, f.Filter));
  json::Array entries;
  for (const operationalstore::SecretsAuditEvent& row : page.rows) entries.push_back(SecretAuditEntryToDTO(row));
  // The limit reported is the resolved page size that the query ran with, which need not be the
  // number the page sent.
  return json::Value(json::Object{{"entries", json::Value(std::move(entries))},
                                  {"nextCursor", page.next_cursor},
                                  {"hasMore", page.has_more},
                                  {"limit", f.PageSize}});
}

// The handler keeps its own copy of the home, so it does not depend on the caller's string.
std::shared_ptr<BoundObject> NewAuditAPI(std::string home) {
  auto obj = std::make_shared<BoundObject>();
  obj->Type = "AuditAPI";
  obj->Methods["QuerySecretAudit"] = [home = std::move(home)](const json::Array& a) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(const json::Object* q, RequestArg(a, 0, "QuerySecretAudit"));
    return QuerySecretAudit(home, *q);
  };
  return obj;
}

}  // namespace zv::api
