/*
 * Passes vault requests to the shared request client and reads the answers strictly. The readers
 * turn a bad body or protocol object into a malformed-response error, while a refusal is examined
 * through HasCode and ExtraInt. HttpTransport keeps no state but the client pointer.
 */
#include "secrets/secretsync/transport.h"

#include <vector>

#include "base/json/prefix.h"

namespace zv::secretsync {

Result<zvvhttp::Response> HttpTransport::Do(const ctx::Context& ctx, std::string_view method,
                                            std::string_view path, std::string_view body,
                                            std::string_view scope,
                                            std::string_view idempotency_key) {
  std::vector<zvvhttp::RequestOption> options;
  if (!idempotency_key.empty()) {
    options.push_back(zvvhttp::WithIdempotencyKey(std::string(idempotency_key)));
  }
  return client_->Do(ctx, method, path, body, scope, options);
}

Result<zvvhttp::Meta> HttpTransport::Meta(const ctx::Context& ctx) { return client_->Meta(ctx); }

Result<zvvhttp::Response> HttpTransport::GetAsRecoveryIdentity(const ctx::Context& ctx,
                                                               std::string_view path,
                                                               std::string_view device_key) {
  return client_->Do(ctx, "GET", path, "", zvvhttp::kScopeRead,
                     {zvvhttp::WithDeviceKeyHeader(std::string(device_key))});
}

Result<json::Value> DecodeBody(std::string_view body) {
  size_t end = 0;
  auto value = json::DecodePrefix(body, &end);
  // The parser's own error is dropped; callers see only the malformed-response text.
  if (!value.ok()) {
    return Errorf("{}: vault response does not parse", zvvhttp::ErrMalformedResponse());
  }
  // DecodePrefix already stepped over the blanks after the value.
  if (end < body.size()) {
    // For the body "{} x" the end is 3 of 4 characters, so it is refused; "{} " ends at 3 of 3 and
    // passes.
    return Errorf("{}: trailing data in vault response", zvvhttp::ErrMalformedResponse());
  }
  return std::move(value).value();
}

Result<zvv1::Value> ParseValue(std::string_view raw) {
  if (raw.empty()) return Errorf("{}: missing protocol object", zvvhttp::ErrMalformedResponse());
  auto value = zvv1::ParseJSON(raw);
  if (!value.ok()) {
    return Errorf("{}: protocol object does not parse", zvvhttp::ErrMalformedResponse());
  }
  return std::move(value).value();
}

// Only a vault refusal counts: a token or device-session error with the same code gives false.
bool HasCode(const Error& err, std::string_view code) {
  const zvvhttp::APIError* api = zvvhttp::AsAPIError(err);
  return api != nullptr && api->Code == code;
}

std::optional<int64_t> ExtraInt(const zvvhttp::APIError& e, std::string_view name) {
  auto it = e.Extra.find(std::string(name));
  if (it == e.Extra.end()) return std::nullopt;
  const json::Value& v = it->second;
  // Numbers are kept as their literal text; one that is not a base-10
  // 64-bit integer is not found, and so is any other kind of value.
  int64_t n = 0;
  if (!v.is_number() || !v.GetInt64(&n)) return std::nullopt;
  // Out-of-range numbers are treated as absent, not clamped: 9007199254740991 is returned, while
  // 9007199254740992 and -1 give none.
  if (n < 0 || n > zvvhttp::kMaxProtocolInteger) return std::nullopt;
  return n;
}

}  // namespace zv::secretsync
