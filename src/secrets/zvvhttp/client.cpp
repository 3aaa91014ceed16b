/*
 * Sends signed HTTP requests from one device to its vault and decides which refusals to retry.
 * Client::New checks the origins, token source and seed once. Each call to Do then validates its
 * input, fetches a token, waits for a slot in the shared pacer and runs one Attempt, which signs a
 * proof and sends it. Do reads the outcome and either returns, fetches a new token once, or sleeps
 * and loops. Errors are also marked as not sent where that still holds, so a caller can tell an
 * unsent mutation from one whose outcome is unknown.
 */
#include "secrets/zvvhttp/client.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "platform/httpx/httpx.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/proof.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::zvvhttp {

namespace {

constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kSeedBytes = 32;
constexpr size_t kMaxIdempotencyKey = 128;

// sodium_memcmp reads the same number of bytes from both sides, so the sizes must be compared
// first. The time taken can show a length mismatch but not the position of a differing byte.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with IsHex; anything else yields a meaningless
// number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every byte is one of `allowed`, a letter, a digit, or "%" and two
// hexadecimal digits.
bool EscapedWith(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The bound rejects a cut-off escape: in "a%4" the percent sign is at index 1, and 1 + 2
      // reaches the size 3.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!IsAlnum(c) && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Decodes one level of percent escapes, so "%2E" becomes 2 * 16 + 14 = 46, a dot. Digits are not
// checked here; CheckPathAndQuery runs EscapedWith over the path first.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxIdempotencyKey) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return IsAlnum(c) || c == '_' || c == '.' || c == ':' || c == '-';
  });
}

// Without a "?" find returns npos, and substr then yields the whole string.
std::string_view PathOf(std::string_view path_and_query) {
  return path_and_query.substr(0, path_and_query.find('?'));
}

// A GET whose query names "if_head": the vault answers 304 when the head
// the caller holds is still current.
bool IsConditionalGet(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  const size_t q = path.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = path.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // Compares the whole parameter name, with or without a value: "a=1&if_head=x" matches on its
    // second turn, "xif_head=1" does not match.
    if (param.substr(0, param.find('=')) == "if_head") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// A read of this device's membership that the vault may refuse as
// "forbidden" only when the device is no longer a member.
bool IsMemberRead(std::string_view method, std::string_view path, const RequestOptions& opts) {
  // A request that carries the device key header is not counted, nor is a path ending in
  // "/recovery", so a "forbidden" there is not taken as lost membership.
  if (method != "GET" || !opts.deviceKey.empty()) return false;
  std::string_view p = PathOf(path);
  constexpr std::string_view kRecovery = "/recovery";
  return !(p.size() >= kRecovery.size() && p.substr(p.size() - kRecovery.size()) == kRecovery);
}

// The vault's back-offs that are waited out here: rate limits, and a 503
// that says how long to wait (unless sync is turned off).
bool RetryInline(const APIError& e) {
  if (e.Code == "rate_limited") return true;
  return e.Status == 503 && e.RetryAfter.count() > 0 && e.Code != "sync_disabled";
}

// Longest pause Do accepts inside a call; a longer Retry-After goes back to the caller at once. A
// 503 "unauthorized" asking for 60 seconds is waited out, while a rate limit asking for 12 seconds
// is not.
std::chrono::milliseconds InlineRetryWaitLimit(const APIError& e) {
  if (e.Status == 503 && e.Code == "unauthorized") return std::chrono::seconds(65);
  return std::chrono::seconds(10);
}

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The write scope carries the read claim too. CheckRequest also relies on the error for an unknown
// scope to refuse it before a token is requested.
Result<std::vector<std::string>> Claims(std::string_view scope) {
  if (scope == kScopeRead) return std::vector<std::string>{std::string(kScopeRead)};
  if (scope == kScopeWrite)
    return std::vector<std::string>{std::string(kScopeRead), std::string(kScopeWrite)};
  return Errorf("{}: unknown token scope", ErrInvalidRequest());
}

RequestOption WithIdempotencyKey(std::string key) {
  return [key = std::move(key)](RequestOptions& o) { o.idempotencyKey = key; };
}

RequestOption WithDeviceKeyHeader(std::string value) {
  return [value = std::move(value)](RequestOptions& o) { o.deviceKey = value; };
}

// The device ID is computed from the public key, so New can check a configured ID against the seed
// without asking the vault.
Result<DeviceIdentity> DeviceIdentityOf(std::string_view seed) {
  if (seed.size() != kSeedBytes)
    return Errorf("{}: signing seed must be {} bytes", ErrInvalidConfiguration(), kSeedBytes);
  auto pub = zvv1::SignPublicKey(seed);
  if (!pub.ok()) return Errorf("{}: {}", ErrInvalidConfiguration(), pub.error());
  return DeviceIdentity{zvv1::B64Encode(*pub), zvv1::Kid(*pub)};
}

// Keeps the message and wraps both errors, so callers can still match the cause as well as
// ErrNotSent.
Error NotSent(const Error& err) { return Error::Wrapping(err.Message(), {err, ErrNotSent()}); }

// Accepts only a path that can be appended to an origin unchanged. A leading "//" is refused
// because it can be read as the start of a host, and "#" because it would begin a fragment that is
// not sent.
bool CheckPathAndQuery(std::string_view pq) {
  if (pq.empty() || pq[0] != '/' || pq.substr(0, 2) == "//") return false;
  for (char c : pq)
    if (c < 0x21 || c > 0x7e || c == '#' || c == '\\') return false;
  const size_t q = pq.find('?');
  const std::string_view path = pq.substr(0, q);
  // Path bytes that travel unescaped; anything else must already be
  // escaped, so the path is sent (and signed) exactly as given.
  if (!EscapedWith(path, "-._~!$&'()*+,;=:@/[]")) return false;
  if (q != std::string_view::npos) {
    const std::string_view query = pq.substr(q + 1);
    // A bare trailing "?" is refused. The query set differs from the path set: it allows "?" but
    // not a single quote or square brackets.
    if (query.empty() || !EscapedWith(query, "-._~!$&()*+,;=:@/?")) return false;
  }
  // Dot segments, escaped or not, would let the path name another route
  // once a server normalises it.
  std::string_view rest = path.substr(1);
  // Walks the segments between slashes, including the last one, which has no slash after it. In
  // "/a/%2e%2E/b" the second segment decodes to ".." and the path is refused.
  while (true) {
    const size_t slash = rest.find('/');
    const std::string seg = Unescape(rest.substr(0, slash));
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

RequestPacer::RequestPacer(int budget, std::chrono::milliseconds window,
                           std::function<Clock::time_point()> now)
    : budget_(budget), window_(window), now_(std::move(now)) {}

// Takes a send slot and returns zero, or returns how long until the oldest slot leaves the sliding
// window without taking one. With a budget of 2, a window of 1000 ms and sends at 0 and 400, a
// call at 700 gets 300 ms. The budget must be positive, or front() would be read from an empty
// queue.
std::chrono::milliseconds RequestPacer::Reserve() {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point t = now_();
  const Clock::time_point cutoff = t - window_;
  while (!sent_.empty() && sent_.front() <= cutoff) sent_.pop_front();
  if (sent_.size() < static_cast<size_t>(budget_)) {
    sent_.push_back(t);
    return std::chrono::milliseconds(0);
  }
  auto d = std::chrono::ceil<std::chrono::milliseconds>(sent_.front() - cutoff);
  return std::max(d, std::chrono::milliseconds(1));
}

// Loops because a nonzero answer from Reserve holds no slot: another thread may take the freed one
// during the sleep. The mutex is not held while sleeping.
Error RequestPacer::Wait(const ctx::Context& ctx, const ClientTiming& timing) {
  while (true) {
    const std::chrono::milliseconds d = Reserve();
    if (d.count() <= 0) return {};
    // Once the context is done, its own error is reported instead of whatever the sleep returned.
    if (Error e = timing.sleep(ctx, d)) return ctx.Done() ? ctx.Err() : e;
  }
}

Result<std::shared_ptr<Client>> Client::New(std::string_view base_url,
                                            std::string_view proof_origin,
                                            std::shared_ptr<TokenSource> tokens,
                                            std::string_view seed, std::string_view device_id,
                                            HTTPDo http, int request_budget, ClientTiming timing) {
  auto base = ParseOrigin(base_url);
  if (!base.ok()) return Errorf("zvvhttp: vault base URL: {}", base.error());
  std::string proof = *base;
  if (!proof_origin.empty()) {
    auto p = ParseOrigin(proof_origin);
    if (!p.ok()) return Errorf("zvvhttp: proof origin: {}", p.error());
    proof = *p;
  }
  // Requests go to the base URL while proofs name the proof origin. The two may differ only when
  // the base is loopback, as with a local forwarder.
  if (proof != *base && !OriginIsLoopback(*base))
    return Errorf("{}: the proof origin may differ only for a loopback base URL",
                  ErrInvalidConfiguration());
  if (!tokens) return Errorf("{}: no token source", ErrInvalidConfiguration());
  // Tokens must be issued for the same origin the proofs name.
  if (tokens->Audience() != proof)
    return Errorf("{}: the token audience is not the proof origin", ErrInvalidConfiguration());
  const std::string issuer = tokens->Issuer();
  auto iss = ParseOrigin(issuer);
  // ParseOrigin returns the canonical form, so comparing it with the input rejects an issuer that
  // parses but is spelled differently.
  if (!iss.ok() || *iss != issuer)
    return Errorf("{}: the token issuer is not a canonical origin", ErrInvalidConfiguration());
  ZV_ASSIGN_OR_RETURN(DeviceIdentity id, DeviceIdentityOf(seed));
  if (!ConstantTimeEqual(device_id, id.DeviceID))
    return Errorf("{}: device ID does not match the signing key", ErrInvalidConfiguration());

  std::shared_ptr<Client> c(new Client());
  c->base_url_ = *base;
  c->proof_origin_ = proof;
  c->tokens_ = std::move(tokens);
  // The client keeps its own copy of the seed, which its destructor wipes; the caller's copy stays
  // the caller's to clear.
  c->seed_ = std::string(seed);
  c->device_id_ = id.DeviceID;
  c->sign_pub_ = id.SignPub;
  c->http_ = HTTPClientFor(std::move(http));
  if (!timing.now) timing.now = [] { return Clock::now(); };
  if (!timing.sleep)
    timing.sleep = [](const ctx::Context& ctx, std::chrono::milliseconds d) {
      return ctx.SleepFor(d);
    };
  c->timing_ = std::move(timing);
  // Must follow the defaults above, since the pacer copies the clock function from timing_. A
  // request budget of zero or less selects the default.
  c->pacer_ = std::make_unique<RequestPacer>(
      request_budget > 0 ? request_budget : kDefaultRequestBudget,
      std::chrono::duration_cast<std::chrono::milliseconds>(kPacerWindow), c->timing_.now);
  return c;
}

// Overwrites the signing seed before the string releases its memory.
Client::~Client() { sodium_memzero(seed_.data(), seed_.size()); }

Result<zvvhttp::Meta> Client::Meta(const ctx::Context& ctx) const {
  return FetchMeta(ctx, http_, base_url_, proof_origin_, tokens_->Issuer());
}

// Checks that need no network, run once per Do before a token is fetched or a pacer slot is spent.
Error Client::CheckRequest(std::string_view method, std::string_view path, std::string_view body,
                           std::string_view scope, const RequestOptions& opts) const {
  if (auto c = Claims(scope); !c.ok()) return c.error();
  if (!CheckPathAndQuery(path)) return ErrInvalidRequest();
  if (proof_origin_.size() + path.size() > kMaxURLBytes)
    return Errorf("{}: URL too long", ErrInvalidRequest());
  if (method == "GET") {
    if (!body.empty() || !opts.idempotencyKey.empty())
      return Errorf("{}: GET takes no body or idempotency key", ErrInvalidRequest());
  } else if (method == "PUT" || method == "POST") {
    // Mutations need a key because Do may send the same request again after an unclear answer, and
    // the key is the same on each attempt.
    if (!ValidIdempotencyKey(opts.idempotencyKey))
      return Errorf("{}: mutation needs a valid idempotency key", ErrInvalidRequest());
    if (!zvv1::CJSONParse(body).ok())
      return Errorf("{}: mutation body must be canonical JSON", ErrInvalidRequest());
  } else {
    return Errorf("{}: unsupported method", ErrInvalidRequest());
  }
  if (!opts.deviceKey.empty() && !ConstantTimeEqual(opts.deviceKey, sign_pub_))
    return Errorf("{}: device key header must be this device's signing key", ErrInvalidRequest());
  return {};
}

// Do reads this in order: api set means the vault refused, otherwise err set means no usable
// answer, otherwise response holds the result.
struct Client::AttemptResult {
  Response response;
  Error err;              // a failure without an answer, or the refusal's error value
  bool not_sent = false;  // nothing of the request reached the network
  std::optional<APIError> api;
};

Client::AttemptResult Client::Attempt(const ctx::Context& ctx, std::string_view method,
                                      std::string_view path, std::string_view body,
                                      const std::string& token, const RequestOptions& opts) const {
  AttemptResult r;
  const Clock::time_point t = timing_.now();
  // The proof covers this URL, while the request below goes to base_url_ with the same path.
  const std::string proof_url = proof_origin_ + std::string(path);
  if (proof_url.size() > kMaxURLBytes) {
    r.err = ErrInvalidRequest();
    r.not_sent = true;
    return r;
  }
  // The library draws a fresh request id for every proof, so no two
  // attempts carry the same one.
  auto proof = zvv1::BuildProof(method, proof_url, UnixMillis(t), token, body, seed_);
  if (!proof.ok()) {
    r.err = Errorf("{}: cannot build the request proof", ErrInvalidRequest());
    r.not_sent = true;
    return r;
  }

  httpx::Request req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.headers = {
      {"Authorization", "Bearer " + token}, {"ZVV-Proof", *proof}, {"Accept", "application/json"}};
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
  }
  if (!opts.idempotencyKey.empty())
    req.headers.emplace_back("Idempotency-Key", opts.idempotencyKey);
  if (!opts.deviceKey.empty()) req.headers.emplace_back("ZVV-Device-Key", opts.deviceKey);
  // One byte past the cap tells a body at the cap from a longer one.
  req.max_body = static_cast<int64_t>(kMaxResponseBytes) + 1;
  req.truncate_body = true;

  auto resp = http_(ctx, req);
  if (!resp.ok()) {
    // not_sent stays false, because a transport failure can come after the vault has already
    // received the request.
    r.err = TransportFailure(ctx, "vault request", resp.error());
    return r;
  }
  const int status = resp->status;
  // A 304 counts as success only if the query asked for it; any other 304 falls through to the
  // error parsing below.
  if (status == 304 && IsConditionalGet(method, path)) {
    r.response = Response{304, ""};
    return r;
  }
  if (status >= 200 && status <= 299) {
    if (Error e = CheckCapped(resp->body, kMaxResponseBytes)) {
      r.err = e;
      return r;
    }
    r.response = Response{status, std::move(resp->body)};
    return r;
  }
  // Only the first kMaxErrorAnswerBytes of a refusal's body are parsed; substr copes with a
  // shorter body.
  APIError api =
      ParseAPIError(status, resp->Header("Retry-After"),
                    std::string_view(resp->body).substr(0, kMaxErrorAnswerBytes), timing_.now());
  api.MemberRead = IsMemberRead(method, path, opts);
  r.api = std::move(api);
  return r;
}

Result<Response> Client::Do(const ctx::Context& ctx, std::string_view method, std::string_view path,
                            std::string_view body, std::string_view scope,
                            const std::vector<RequestOption>& options) {
  RequestOptions opts;
  // Options apply in order, so a later one overwrites an earlier one; empty functions are skipped.
  for (const RequestOption& o : options)
    if (o) o(opts);
  if (Error e = CheckRequest(method, path, body, scope, opts)) return NotSent(e);

  // Counts back-off retries only. With two of them and one token renewal, a call makes at most
  // four attempts.
  int retries = 0;
  bool reminted = false;
  // Set once a retried attempt may have taken effect at the vault: from
  // then on no failure of this call may claim that nothing was sent.
  bool unclear = false;
  auto before_send = [&](const Error& e) { return unclear ? e : NotSent(e); };
  while (true) {
    auto token = tokens_->Token(ctx, scope);
    if (!token.ok()) return before_send(token.error());
    // The wait comes before Attempt reads the clock, so time spent queueing does not age the
    // proof. Each retry takes a slot of its own.
    if (Error e = pacer_->Wait(ctx, timing_)) return before_send(e);
    AttemptResult r = Attempt(ctx, method, path, body, *token, opts);
    if (!r.api) {
      if (r.err) return r.not_sent ? before_send(r.err) : r.err;
      return std::move(r.response);
    }
    APIError api = std::move(*r.api);
    // Tells the caller about earlier attempts, not this one; the flag is updated for this one only
    // if a retry follows.
    api.AfterUnclearAttempt = unclear;
    // A 401 may mean the cached token is no longer accepted, so that token is dropped and the
    // request repeated at once. A second 401 in the same call is returned.
    if (api.Code == "unauthorized" && api.Status == 401 && !reminted) {
      tokens_->Invalidate(scope, *token);
      reminted = true;
      continue;
    }
    if (!RetryInline(api) || retries >= 2 || api.RetryAfter > InlineRetryWaitLimit(api))
      return APIErrorValue(std::move(api));
    // A rate limit or "unauthorized" is a refusal before the request took effect. Another 503
    // leaves that open: if the next attempt then fails to get a token, the error is returned
    // without ErrNotSent.
    if (api.Code != "rate_limited" && api.Code != "unauthorized") unclear = true;
    if (Error e = timing_.sleep(ctx, api.RetryAfter))
      return before_send(ctx.Done() ? ctx.Err() : e);
    ++retries;
  }
}

}  // namespace zv::zvvhttp
