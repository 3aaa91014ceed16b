// The request engine: every exchange with the registry.
#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <random>
#include <thread>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/vendrasource/client.h"

namespace zv::vendrasource {
namespace {

using namespace std::chrono_literals;
using skillsource::kCodeNotFound;
using skillsource::kCodeOffline;
using skillsource::kCodeRevoked;
using skillsource::kCodeUnauthorized;
using skillsource::kCodeUntrusted;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kErrorBodyCap = 65536;
constexpr auto kOfflineWindow = 60s;
constexpr auto kRetryAfterCap = 10s;
constexpr auto kHeaderLimit = 30s;
constexpr auto kHandshakeLimit = 10s;

const char* const kCredentialAdvice =
    "link your account with `zv skills link`, or store a Vendra API key with `zv secrets set VENDRA_TOKEN`";

Error SourceErr(std::string_view code, std::string detail, Error cause = {}) {
  return skillsource::WrapDetail(code, std::move(cause), std::move(detail));
}

outcome Fail(std::string_view code, std::string detail, bool retry = false, Error cause = {}) {
  outcome o;
  o.err = SourceErr(code, std::move(detail), std::move(cause));
  o.retry = retry;
  return o;
}

// Codes are echoed in messages, so only short lower-case tokens pass; "Bad Code" is turned down.
bool ErrorCode(std::string_view code) {
  static const RE2 re("^[a-z0-9._-]{1,64}$");
  return RE2::FullMatch(re2::StringPiece(code.data(), code.size()), re);
}

// Reads {"error":{"code":"..."}}; any other shape, or a code that ErrorCode rejects, gives "", and
// StatusFailure then goes by the status alone.
std::string BodyCode(std::string_view body) {
  Result<json::Value> doc = json::Decode(body);
  if (!doc.ok() || !doc->is_object()) return "";
  const json::Value* e = doc->Get("error");
  if (e == nullptr || !e->is_object()) return "";
  const json::Value* code = e->Get("code");
  if (code == nullptr || !code->is_string() || !ErrorCode(code->as_string())) return "";
  return code->as_string();
}

// Rounds d to a multiple of unit, halves away from zero.
std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // For 2.5 ms and a 1 ms unit, q is 2.5 and the result 3 ms. The unit must not be zero.
  const double q = static_cast<double>(d.count()) / static_cast<double>(unit.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::round(q)) * unit.count());
}

// A repeated X-Vendra- header with differing values, by sorted name.
std::string ConflictingHeader(const Headers& h) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : h) byName[CanonicalHeader(k)].push_back(v);
  for (const auto& [name, values] : byName) {
    if (!strutil::HasPrefix(name, "X-Vendra-")) continue;
    if (std::any_of(values.begin(), values.end(), [&](const std::string& v) { return v != values.front(); }))
      return name;
  }
  return "";
}

}  // namespace

std::string TraceEvent::String() const {
  std::string prefix = fmt::format("Vendra {} {}", Method.empty() ? "GET" : Method, Path);
  if (Attempts >= 2) prefix += fmt::format(" (attempt {}/{})", Attempt, Attempts);
  switch (Kind) {
    case TraceKind::Retry:
      return fmt::format("{}: retrying in {}", prefix, timefmt::FormatDuration(Round(Wait, 1ms)));
    case TraceKind::Attempt:
      return prefix;
    case TraceKind::Waiting: {
      const std::string after = timefmt::FormatDuration(Round(Elapsed, 1s));
      if (Received == 0) return fmt::format("{}: still waiting after {}", prefix, after);
      return fmt::format("{}: {} bytes received after {}", prefix, Received, after);
    }
    case TraceKind::Done:
      break;
  }
  // The unit gets coarser from one second on: 1234 ms is shown as 1200 ms, while 345.6 ms is shown
  // as 346 ms.
  const std::string took = timefmt::FormatDuration(Round(Elapsed, Elapsed >= 1s ? std::chrono::nanoseconds(100ms) : std::chrono::nanoseconds(1ms)));
  if (Err) return fmt::format("{}: failed after {}: {}", prefix, took, Err.Message());
  return fmt::format("{}: {} bytes in {}", prefix, Bytes, took);
}

Error Client::OfflineFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!offlineErr_) return {};
  const auto age = now_() - offlineAt_;
  // The remembered failure holds for ages from 0 up to, but not including, 60 s. A negative age,
  // when the clock has moved back, also clears it, so the failure cannot outlive its window that
  // way.
  if (age >= std::chrono::nanoseconds(0) && age < kOfflineWindow) return offlineErr_;
  offlineErr_ = {};
  offlineAt_ = {};
  return {};
}

void Client::MarkOffline(Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  offlineAt_ = now_();
  offlineErr_ = std::move(err);
}

void Client::MarkOnline() {
  std::lock_guard<std::mutex> lock(mu_);
  offlineErr_ = {};
  offlineAt_ = {};
}

// A caller's cancellation (not a passed deadline) as a plain error.
Error Canceled(const ctx::Context& ctx) {
  Error e = ctx.Err();
  if (e && errors::Is(e, errors::ErrCanceled())) return errors::Errorf("vendrasource: {}", e);
  return {};
}

Result<std::string> Client::token(const ctx::Context& ctx) {
  if (!tokens_) return std::string();
  if (Error c = Canceled(ctx)) return c;
  Result<std::string> t = tokens_->Token(ctx);
  if (!t.ok()) {
    // Checked again because a cancellation during the read should surface as a cancellation, not
    // as a bad credential.
    if (Error c = Canceled(ctx)) return c;
    return SourceErr(kCodeUnauthorized, "the Vendra token could not be read: " + t.error().Message(), t.error());
  }
  // An empty string is a valid result and means that no Authorization header is sent.
  if (t->empty()) return t;
  // Allows only visible ASCII, 0x21 to 0x7e, and at most 4096 bytes: a space or line break would
  // spoil the Authorization header.
  if (t->size() > 4096 || std::any_of(t->begin(), t->end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e;
      }))
    return SourceErr(kCodeUnauthorized, "the configured Vendra token is malformed");
  return t;
}

Result<response> Client::get(const ctx::Context& ctx, const std::string& token, const std::string& path,
                             int64_t limit, bool cache) {
  request r;
  r.path = path;
  r.limit = limit;
  r.token = token;
  r.cache = cache;
  r.attempts = 3;
  r.timeout = timeout_;
  return DoRequest(ctx, std::move(r));
}

// Gives back the original failure when the cache has no entry or its body exceeds this request's
// limit. A hit is marked stale so the caller can tell it from a fresh answer.
Result<response> Client::OfflineFallback(const request& req, const std::string& fp, Error failure) const {
  std::optional<response> hit = MetaGet(req.group, req.path, fp, true);
  if (!hit || static_cast<int64_t>(hit->body.size()) > req.limit) return failure;
  hit->stale = true;
  return *hit;
}

// The order matters: after the proxy error, a cache entry that fits the limit answers first, even
// during an offline window. Next a remembered offline failure spares the network, and only then
// does fetch run.
Result<response> Client::DoRequest(const ctx::Context& ctx, request req) {
  if (proxyErr_) return proxyErr_;
  if (req.group.empty()) req.group = req.path;
  // Passed to fetch by reference, since a renewed token changes it and the fallback below must
  // look under the new value.
  std::string fp = Fingerprint(req.token);
  if (req.cache) {
    std::optional<response> hit = MetaGet(req.group, req.path, fp, false);
    if (hit && static_cast<int64_t>(hit->body.size()) <= req.limit) return *hit;
  }
  const bool staleOK = req.cache && req.stale;
  if (Error off = OfflineFailure()) {
    // A caller that has already given up gets the context's error, not the remembered failure or a
    // stale entry.
    if (Error e = ctx.Err()) return errors::Errorf("vendrasource: {}", e);
    if (!staleOK) return off;
    return OfflineFallback(req, fp, off);
  }
  Result<response> r = fetch(ctx, req, fp);
  if (r.ok()) {
    MarkOnline();
    return r;
  }
  // A finished context may itself have caused the failure, so it neither opens the offline window
  // nor allows a stale answer. Optional requests may still fall back but do not mark the registry
  // offline.
  if (!ctx.Done() && skillsource::CodeOf(r.error()) == kCodeOffline) {
    if (!req.optional) MarkOffline(r.error());
    if (staleOK) return OfflineFallback(req, fp, r.error());
  }
  return r;
}

std::chrono::nanoseconds Client::Backoff(int n) const {
  // One generator per thread, so this const method needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Doubles with each attempt and draws from the upper half: n = 1 gives 125 ms to just under 250
  // ms, n = 2 gives 250 ms to just under 500 ms. n must be at least 1, or the shift count is
  // negative.
  const int64_t d = std::chrono::nanoseconds(250ms).count() << (n - 1);
  std::uniform_int_distribution<int64_t> pick(d / 2, d - 1);
  return std::chrono::nanoseconds(pick(rng));
}

std::optional<std::string> Client::RenewToken(const ctx::Context& ctx, const std::string& old) {
  auto* inv = dynamic_cast<TokenInvalidator*>(tokens_.get());
  if (inv == nullptr || old.empty()) return std::nullopt;
  inv->Invalidate(old);
  Result<std::string> fresh = token(ctx);
  // Getting the old token back means renewal changed nothing, so fetch reports the refusal rather
  // than sending the same token again.
  if (!fresh.ok() || fresh->empty() || *fresh == old) return std::nullopt;
  return *fresh;
}

Result<response> Client::fetch(const ctx::Context& ctx, request& req, std::string& fp) {
  bool renewed = false;
  Error last;
  for (int n = 1;; ++n) {
    outcome o = TraceAttempt(ctx, req, n);
    if (!o.err) {
      response resp = std::move(*o.resp);
      resp.group = req.group;
      resp.path = req.path;
      resp.fingerprint = fp;
      resp.token = req.token;
      return resp;
    }
    last = o.err;
    if (Error c = Canceled(ctx)) return c;
    // At most one renewal per fetch, so a registry that refuses each new token cannot keep the
    // loop going. Success rewrites req and fp, which DoRequest goes on using.
    if (o.invalidToken && !renewed && !req.noRenew) {
      renewed = true;
      if (std::optional<std::string> fresh = RenewToken(ctx, req.token)) {
        req.token = *fresh;
        fp = Fingerprint(req.token);
        --n;  // the renewed attempt is not counted
        continue;
      }
    }
    // With attempts set to 3, failures at n = 1 and 2 may wait and repeat, while n = 3 returns its
    // error.
    if (!o.retry || n >= req.attempts || ctx.Done()) return o.err;
    // A zero hint counts as none, so "Retry-After: 0" still gets the backoff.
    const std::chrono::nanoseconds wait = o.after.count() != 0 ? o.after : Backoff(n);
    if (trace_) {
      TraceEvent ev;
      ev.Kind = TraceKind::Retry;
      ev.Method = req.method;
      ev.Path = req.path;
      ev.Attempt = n;
      ev.Attempts = req.attempts;
      ev.Wait = wait;
      trace_(ev);
    }
    if (Error slept = sleep_(ctx, wait); slept || ctx.Done()) break;
  }
  if (Error c = Canceled(ctx)) return c;
  return last;
}

outcome Client::TraceAttempt(const ctx::Context& ctx, request& req, int number) {
  if (!trace_) return attempt(ctx, req);
  TraceEvent base;
  base.Method = req.method;
  base.Path = req.path;
  base.Attempt = number;
  base.Attempts = req.attempts;
  TraceEvent start = base;
  start.Kind = TraceKind::Attempt;
  trace_(start);
  // Replaced for each attempt so the byte count starts at zero; atomic because the notice thread
  // reads it while the exchange runs.
  req.received = std::make_shared<std::atomic<int64_t>>(0);
  const SteadyClock::time_point began = SteadyClock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread notice([&] {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns false each time waitNotice_ runs out, which reports progress, and true once
    // stop is set, which ends the thread.
    while (!cv.wait_for(lock, waitNotice_, [&] { return stop; })) {
      TraceEvent ev = base;
      ev.Kind = TraceKind::Waiting;
      ev.Elapsed = SteadyClock::now() - began;
      ev.Received = req.received->load();
      trace_(ev);
    }
  });
  outcome o = attempt(ctx, req);
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  // Joining before the Done event keeps a late Waiting event from following it, and ends the
  // thread's use of these locals before they go away.
  notice.join();
  TraceEvent done = base;
  done.Kind = TraceKind::Done;
  done.Elapsed = SteadyClock::now() - began;
  done.Err = o.err;
  if (o.resp) done.Bytes = static_cast<int64_t>(o.resp->body.size());
  trace_(done);
  return o;
}

outcome Client::TransportFailure(const Error& err, const std::string& token) const {
  // Redact runs before any branch puts the text in a message, as a transport error may contain the
  // token.
  const std::string text = Redact(err.Message(), token);
  // Refusals and TLS failures are not retried. As their code is not kCodeOffline, DoRequest
  // neither opens the offline window nor serves a stale entry for them.
  if (RefusedOf(err) != nullptr) return Fail(kCodeUntrusted, text);
  if (IsTlsFailure(err)) return Fail(kCodeUntrusted, "TLS verification failed: " + text);
  if (errors::Is(err, httpx::ErrNoProgress()))
    return Fail(kCodeOffline, fmt::format("Vendra sent no response data for {}", timefmt::FormatDuration(stall_)), true);
  if (errors::Is(err, httpx::ErrShortBody())) return Fail(kCodeUntrusted, "response body is shorter than declared");
  if (errors::Is(err, httpx::ErrBodyTooLarge())) return Fail(kCodeUntrusted, "response body exceeds its size cap", false, ErrBodyCap());
  return Fail(kCodeOffline, text, true);
}

outcome RetryableStatus(const httpx::Response& resp, const std::string& prefix) {
  const std::vector<std::string> hint = HeaderValues(resp.headers, "Retry-After");
  if (hint.empty()) return Fail(kCodeOffline, prefix, true);
  const std::string& v = hint.front();
  // Two digits at most keep std::stoi in range. "7" waits seven seconds, "10" is still allowed,
  // and "11" or a date ends in a failure without retry.
  if (!v.empty() && v.size() <= 2 && v.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(v) <= kRetryAfterCap.count()) {
    outcome o = Fail(kCodeOffline, prefix, true);
    o.after = std::chrono::seconds(std::stoi(v));
    return o;
  }
  return Fail(kCodeOffline, fmt::format("{}: retry hint {} exceeds the {} wait cap", prefix, strutil::Quote(v),
                                        timefmt::FormatDuration(kRetryAfterCap)));
}

outcome Client::StatusFailure(const httpx::Response& resp, const std::string& token) const {
  const int status = resp.status;
  const bool oversized = static_cast<int64_t>(resp.body.size()) > kErrorBodyCap;
  // An oversized 403 is still reported as an authorization failure, only without its code; any
  // other oversized error body gives kCodeUntrusted.
  if (oversized && status != 403)
    return Fail(kCodeUntrusted, fmt::format("Vendra answered {} with an error body over its size cap", status));
  const std::string code = oversized ? "" : BodyCode(resp.body);
  const std::string prefix = fmt::format("Vendra answered {}{}", status, code.empty() ? "" : " " + code);
  if (status == 401) {
    outcome o = Fail(kCodeUnauthorized, prefix + ": the configured Vendra token was refused");
    // Only this code lets fetch renew the token; any other 401 is final.
    o.invalidToken = code == "invalid_token";
    return o;
  }
  if (status == 403) {
    if (code == "account_not_linked")
      return Fail(kCodeUnauthorized,
                  fmt::format("{}: your account is not linked to a Vendra account; link it on the registry's account "
                              "settings page (https://{}/settings/account-link) and retry",
                              prefix, host_));
    // Tested before the empty token, so a revoked release is not blamed on an absent credential.
    if (code == "release_quarantined" || code == "publisher_revoked") return Fail(kCodeRevoked, prefix);
    if (token.empty()) return Fail(kCodeUnauthorized, fmt::format("{}: no Vendra credential was sent; {}", prefix, kCredentialAdvice));
    return Fail(kCodeUnauthorized, prefix);
  }
  if (status == 404) {
    const std::string more =
        token.empty() ? fmt::format("; a private release needs a Vendra credential: {}", kCredentialAdvice) : "";
    return Fail(kCodeNotFound, fmt::format("{}: no such release is visible{}", prefix, more));
  }
  if (status == 410) return Fail(kCodeRevoked, prefix);
  // Of the statuses handled here, only these give kCodeOffline, so they alone can be retried or
  // answered from a stale entry.
  if (status == 429 || (status >= 500 && status <= 599)) return RetryableStatus(resp, prefix);
  return Fail(kCodeUntrusted, prefix + ": unexpected status");
}

outcome Client::attempt(const ctx::Context& parent, const request& req) {
  ctx::Cancellable c = ctx::WithTimeout(parent, req.timeout.count() > 0 ? req.timeout : timeout_);
  struct End {
    ctx::Cancellable& c;
    ~End() { c.cancel(); }
  } end{c};
  httpx::Request h;
  h.method = req.method.empty() ? "GET" : req.method;
  h.url = baseURL_ + req.path;
  if (Result<httpx::URL> u = httpx::ParseURL(h.url); !u.ok())
    return Fail(kCodeUntrusted, "build request: " + Redact(u.error().Message(), req.token));
  if (req.body) h.body = *req.body;
  h.headers.emplace_back("User-Agent", "zolvane-vendra");
  if (req.body) h.headers.emplace_back("Content-Type", OrDefault(req.contentType, "application/json"));
  for (const auto& [k, v] : req.header) h.headers.emplace_back(k, v);
  if (!req.token.empty()) h.headers.emplace_back("Authorization", "Bearer " + req.token);
  // A later header of the same name wins.
  for (size_t i = 0; i < h.headers.size(); ++i)
    for (size_t j = i + 1; j < h.headers.size(); ++j)
      if (strutil::ToLower(h.headers[i].first) == strutil::ToLower(h.headers[j].first)) {
        h.headers.erase(h.headers.begin() + static_cast<long>(i));
        // The next header has moved into slot i, so the index steps back. At i = 0 the unsigned
        // value wraps and the loop's ++i brings it back to 0.
        --i;
        break;
      }
  h.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout.count() > 0 ? req.timeout : timeout_);
  h.idle = std::chrono::duration_cast<std::chrono::milliseconds>(stall_);
  h.header_timeout = kHeaderLimit;
  h.handshake_timeout = kHandshakeLimit;
  // The extra byte lets an oversized body be noticed after truncation. With a limit of 1000 the
  // cap is 65537, so an error body over 65536 still shows as oversized, and a 200 body of 1001
  // bytes fails the limit check below.
  h.max_body = std::max(req.limit, kErrorBodyCap) + 1;
  h.truncate_body = true;
  h.received = req.received.get();
  h.root_pem = rootCAs_;
  h.proxy = dialer_.proxyAddr;
  // Connections go through DialContext, so its refusals come back as typed errors that
  // TransportFailure can recognise. The deadline argument is unused, as dialLimit sets the limit.
  h.dial = [this](const ctx::Context& ctx, const std::string& host, int port, SteadyClock::time_point) {
    return dialer_.DialContext(ctx, "tcp", joinHostPort(host, port));
  };
  Result<httpx::Response> resp = httpx::Do(c.ctx, h);
  if (!resp.ok()) return TransportFailure(resp.error(), req.token);
  // A 201 counts as success only when the request has kit or failure set.
  const bool created = resp->status == 201 && (req.kit || req.failure);
  if (resp->status != 200 && !created) {
    if (req.failure) return req.failure(*resp, req.token);
    return StatusFailure(*resp, req.token);
  }
  for (const std::string& enc : HeaderValues(resp->headers, "Content-Encoding"))
    if (!enc.empty() && strutil::ToLower(enc) != "identity")
      return Fail(kCodeUntrusted, fmt::format("response uses content encoding {}", strutil::Quote(enc)));
  if (std::string name = ConflictingHeader(resp->headers); !name.empty())
    return Fail(kCodeUntrusted, fmt::format("header {} is repeated with differing values", name));
  if (static_cast<int64_t>(resp->body.size()) > req.limit)
    return Fail(kCodeUntrusted, "response body exceeds its size cap", false, ErrBodyCap());
  outcome o;
  o.resp = response{std::move(resp->body), std::move(resp->headers)};
  return o;
}

}  // namespace zv::vendrasource
