// The engine's one way to the vault service, and the small readers every
// step uses on what the vault answers.
//
// Transport is an interface so that the engine can be driven by a stand-in
// in tests and so that recovery can add its own operation on the same
// record; HttpTransport is the production form over the vault request
// client, which does the signing, token handling and request checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvvhttp/client.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/meta.h"

namespace zv::secretsync {

class Transport {
 public:
  virtual ~Transport() = default;
  // One vault request. method is "GET", "PUT" or "POST"; path begins
  // "/v1/"; scope is "vault:read" or "vault:write"; the idempotency key is
  // empty for reads. A refusal by the vault is a zvvhttp::APIError.
  virtual Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method,
                                       std::string_view path, std::string_view body,
                                       std::string_view scope,
                                       std::string_view idempotency_key) = 0;
  // The vault's meta document.
  virtual Result<zvvhttp::Meta> Meta(const ctx::Context& ctx) = 0;
};

// Builds the transport that signs as the device with this signing seed and
// device id.
using TransportFactory = std::function<Result<std::shared_ptr<Transport>>(
    std::string_view sign_seed, std::string_view device_id)>;

// Reads made as the recovery identity: a device that is not enrolled yet
// presents its new signing key in the device-key header on an ordinary
// authenticated read, and the vault serves it the bundle and the log.
class RecoveryReader {
 public:
  virtual ~RecoveryReader() = default;
  // A GET of path with scope "vault:read", no body and no idempotency key,
  // with device_key (this device's own signing public key) in the header.
  virtual Result<zvvhttp::Response> GetAsRecoveryIdentity(const ctx::Context& ctx,
                                                          std::string_view path,
                                                          std::string_view device_key) = 0;
};

// Transport over the vault request client.
class HttpTransport : public Transport, public RecoveryReader {
 public:
  explicit HttpTransport(std::shared_ptr<zvvhttp::Client> client) : client_(std::move(client)) {}
  // An empty key sends no Idempotency-Key header; the client refuses a
  // mutation without one.
  Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view body, std::string_view scope,
                               std::string_view idempotency_key) override;
  Result<zvvhttp::Meta> Meta(const ctx::Context& ctx) override;
  // The client refuses a key that is not this device's own.
  Result<zvvhttp::Response> GetAsRecoveryIdentity(const ctx::Context& ctx, std::string_view path,
                                                  std::string_view device_key) override;

 protected:
  std::shared_ptr<zvvhttp::Client> client_;
};

// Exactly one JSON value of a vault answer, white space around it allowed.
// Failures wrap zvvhttp::ErrMalformedResponse: "...: vault response does
// not parse" or "...: trailing data in vault response".
Result<json::Value> DecodeBody(std::string_view body);

// A raw protocol object read by the protocol library's strict parser.
// Failures wrap zvvhttp::ErrMalformedResponse: "...: missing protocol
// object" for empty input, "...: protocol object does not parse" otherwise.
Result<zvv1::Value> ParseValue(std::string_view raw);

// True when err is or wraps a vault APIError whose code is exactly code.
bool HasCode(const Error& err, std::string_view code);

// An integer member of a refusal's extra members, taken as it is or from a
// decimal number kept as text; only values 0 to 2^53 - 1 are found.
std::optional<int64_t> ExtraInt(const zvvhttp::APIError& e, std::string_view name);

}  // namespace zv::secretsync
