// Revocation refresh: the revoked key ids the registry lists, fetched at
// most once a minute per client, merged in memory and kept across runs.
// A refresh only ever adds ids and never stops a manifest load; it reports
// through warning codes.
#include <fmt/core.h>

#include <algorithm>

#include "core/vendrasource/canonical.h"
#include "core/vendrasource/client.h"
#include "core/vendrasource/revoked.h"

namespace zv::vendrasource {
namespace {

constexpr std::string_view kKeysPath = "/api/v1/keys";
constexpr auto kKeysWindow = std::chrono::seconds(60);

bool Recent(SystemTime at, SystemTime now) {
  if (at == SystemTime{}) return false;
  const auto age = now - at;
  return age >= std::chrono::nanoseconds(0) && age < kKeysWindow;
}

}  // namespace

// The valid ids of a keys answer, and whether it had a "revoked" array.
std::pair<std::vector<std::string>, bool> ParseRevokedKeys(std::string_view body) {
  Result<json::Value> doc = ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return {{}, false};
  const json::Value* list = doc->Get("revoked");
  if (list == nullptr || !list->is_array()) return {{}, false};
  std::vector<std::string> ids;
  for (const json::Value& v : list->as_array())
    if (v.is_string()) ids.push_back(v.as_string());
  return {ValidKeyIDs(ids), true};
}

void Client::MarkKeysFailed() {
  std::lock_guard<std::mutex> lock(mu_);
  keysFailed_ = now_();
}

std::vector<std::string> Client::RefreshKeys(const ctx::Context& ctx) {
  Result<std::string> t = token(ctx);
  if (!t.ok()) return {"keys_unavailable"};
  return RefreshKeysWith(ctx, *t);
}

std::vector<std::string> Client::RefreshKeysWith(const ctx::Context& ctx, const std::string& tok) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const SystemTime now = now_();
    if (Recent(keysFetched_, now)) return {};
    if (Recent(keysFailed_, now)) return {"keys_unavailable"};
  }
  request req;
  req.group = std::string(kKeysPath);
  req.path = std::string(kKeysPath);
  req.limit = 65536;
  req.token = tok;
  req.cache = true;
  req.attempts = 1;
  req.timeout = std::min<std::chrono::nanoseconds>(timeout_, std::chrono::seconds(10));
  req.optional = true;
  Result<response> r = DoRequest(ctx, req);
  if (!r.ok()) {
    if (!Canceled(ctx)) MarkKeysFailed();
    return {"keys_unavailable"};
  }
  auto [ids, ok] = ParseRevokedKeys(r->body);
  if (!ok) {
    MarkKeysFailed();
    return {"keys_unavailable"};
  }
  if (!r->cached) MetaPut(r->group, r->path, r->fingerprint, *r);
  bool added = false;
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& id : ids) added = revoked_.insert(id).second || added;
    keysFetched_ = now_();
    keysFailed_ = {};
    all.assign(revoked_.begin(), revoked_.end());
  }
  if (added && PersistRevoked(ctx, cacheDir_, all)) return {"revocations_not_persisted"};
  return {};
}

}  // namespace zv::vendrasource
