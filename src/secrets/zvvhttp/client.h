// The vault request client: the only road from this device to the vault
// service. Every request is checked before anything leaves the device,
// carries a vault token of the needed scope and a fresh proof signed with
// the device key over its exact method, URL, token and body, and passes a
// per-client request budget. A refused token is re-minted once, short
// back-offs the vault announces are waited out, and every failure says
// whether anything reached the network and whether an earlier attempt of
// the same call may have taken effect.
//
// The package also holds origins (one canonical text each), the service's
// meta document, the error model, the token sources and the API-key device
// sessions. Clock and sleep are injected, so the pacer, back-offs and token
// expiry are tested without waiting.
//
// Design: docs/design/secret-sync.md
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/zvvhttp/errors.h"
#include "secrets/zvvhttp/meta.h"

namespace zv::zvvhttp {

// The two token scopes.
inline constexpr std::string_view kScopeRead = "vault:read";
inline constexpr std::string_view kScopeWrite = "vault:write";
using Scope = std::string;

// The scope claims to request for a scope: "vault:read" alone, or
// "vault:read" and "vault:write"; any other scope is
// "zvvhttp: invalid request: unknown token scope".
Result<std::vector<std::string>> Claims(std::string_view scope);

// Where the client gets its vault tokens.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The canonical origin the tokens are minted for: the vault's proof origin.
  virtual std::string Audience() const = 0;
  // Forgets that token, whatever scope it was kept under.
  virtual void Invalidate(std::string_view scope, std::string_view token) = 0;
  // The canonical registry origin that issues the tokens.
  virtual std::string Issuer() const = 0;
  virtual Result<std::string> Token(const ctx::Context& ctx, std::string_view scope) = 0;
};

// A vault answer of status 200 to 299, or a 304 to a conditional read
// (with an empty body).
struct Response {
  int Status = 0;
  std::string Body;
};

struct RequestOptions {
  std::string idempotencyKey;  // Idempotency-Key; empty: not sent
  std::string deviceKey;       // ZVV-Device-Key; empty: not sent
};
// Applied in the order given; a later option overrides an earlier one.
using RequestOption = std::function<void(RequestOptions&)>;
RequestOption WithIdempotencyKey(std::string key);
RequestOption WithDeviceKeyHeader(std::string value);

// The device's public signing key (unpadded base64url) and its key id.
struct DeviceIdentity {
  std::string SignPub;
  std::string DeviceID;
};
// A seed of another length than 32 bytes is
// "zvvhttp: invalid configuration: signing seed must be 32 bytes".
Result<DeviceIdentity> DeviceIdentityOf(std::string_view seed);

// The clock and the cancellable sleep of a client; empty members are the
// system clock and a sleep that the context ends early.
struct ClientTiming {
  std::function<Clock::time_point()> now;
  std::function<Error(const ctx::Context&, std::chrono::milliseconds)> sleep;
};

// At most budget attempts start within any window on one client.
class RequestPacer {
 public:
  RequestPacer(int budget, std::chrono::milliseconds window,
               std::function<Clock::time_point()> now);
  // Records an attempt starting now and gives 0, or gives how long until
  // the oldest recent attempt leaves the window (always positive).
  std::chrono::milliseconds Reserve();
  // Reserves, sleeping through sleep as long as the budget is spent; a
  // failed sleep (the context ended) is the context's error.
  Error Wait(const ctx::Context& ctx, const ClientTiming& timing);

 private:
  const int budget_;
  const std::chrono::milliseconds window_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::deque<Clock::time_point> sent_;
};

inline constexpr int kDefaultRequestBudget = 100;
inline constexpr auto kPacerWindow = std::chrono::seconds(60);

class Client {
 public:
  // base_url and proof_origin are origins (proof_origin may be empty: the
  // base origin; it may differ only for a loopback base URL). The token
  // source's audience must be the proof origin and its issuer a canonical
  // origin; device_id must be the key id of the seed's public key. http
  // may be empty; a budget of 0 or less is 100.
  static Result<std::shared_ptr<Client>> New(std::string_view base_url,
                                             std::string_view proof_origin,
                                             std::shared_ptr<TokenSource> tokens,
                                             std::string_view seed, std::string_view device_id,
                                             HTTPDo http, int request_budget,
                                             ClientTiming timing = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& DeviceID() const { return device_id_; }
  const std::string& SignPub() const { return sign_pub_; }

  // The vault's meta document, checked against the proof origin as the
  // audience and the token source's issuer.
  Result<zvvhttp::Meta> Meta(const ctx::Context& ctx) const;

  // One vault request: method "GET", "PUT" or "POST"; path an absolute,
  // already escaped path with an optional query; body canonical JSON for
  // PUT and POST, empty for GET. Failures: a not-sent error (matches
  // ErrNotSent), an APIError, the context's error, an error wrapping
  // ErrServerUnreachable or ErrMalformedResponse, or the token source's.
  Result<Response> Do(const ctx::Context& ctx, std::string_view method, std::string_view path,
                      std::string_view body, std::string_view scope,
                      const std::vector<RequestOption>& options = {});

  // The success body cap.
  static constexpr size_t kMaxResponseBytes = kMaxVaultAnswerBytes;

 private:
  Client() = default;

  struct AttemptResult;
  Error CheckRequest(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view scope, const RequestOptions& opts) const;
  AttemptResult Attempt(const ctx::Context& ctx, std::string_view method, std::string_view path,
                        std::string_view body, const std::string& token,
                        const RequestOptions& opts) const;

  std::string base_url_;
  std::string proof_origin_;
  std::shared_ptr<TokenSource> tokens_;
  std::string seed_;
  std::string device_id_;
  std::string sign_pub_;
  HTTPDo http_;
  std::unique_ptr<RequestPacer> pacer_;
  ClientTiming timing_;
};

// An error that says no byte of the request reached the network: its text
// is err's, and it matches both err and ErrNotSent.
Error NotSent(const Error& err);

// The path rules of a vault request: absolute, printable, escaped exactly
// as it will be sent, no "." or ".." segment, a query of URL-safe bytes.
bool CheckPathAndQuery(std::string_view path);

}  // namespace zv::zvvhttp
