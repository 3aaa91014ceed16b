/*
 * Signs in to the account service and saves the resulting session. LoginEmail and LoginAPIKey
 * drive the whole exchange: they make a client for the registry, send the credentials, build a
 * Session from the answer and write it to the store. The Client methods are single requests that
 * go through one shared Post, which turns a non-success status into a typed HTTPError.
 * FailureReason later reduces such an error to a short reason.
 */
#include "secrets/auth/client.h"

#include <fmt/format.h>

#include <optional>

#include "base/strutil/strutil.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"

namespace zv::auth {

Client NewClient(std::string_view url) { return Client{registryurl::Resolve(url)}; }

namespace {

// Posts body as JSON; a non-success status is an HTTPError. The answer's
// body is left to the caller: the start of an e-mail sign-in reads none.
Result<httpx::Response> Post(const Client& c, const ctx::Context& ctx, std::string_view path,
                             const json::Value& body, std::string_view bearer) {
  httpx::Request req;
  req.method = "POST";
  req.url = registryurl::Join(c.BaseURL, path);
  req.timeout = c.Timeout;
  req.max_body = 1 << 20;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"User-Agent", "zv/" + registryurl::Version()}};
  // Sign-in requests pass no bearer and so carry no Authorization header.
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  req.body = json::Compact(body);
  auto resp = httpx::Do(ctx, req);
  if (!resp.ok()) return Errorf("auth: {}", resp.error());
  const httpx::Response& r = resp.value();
  if (r.status < 200 || r.status > 299) {
    httpx::ErrorBody eb = httpx::ParseErrorBody(r.body);
    HTTPError he{r.status, eb.code, eb.message};
    // The message and code are added only when the body supplied them, as in "auth: account
    // service answered HTTP 403: blocked (denied)".
    std::string text = fmt::format("auth: account service answered HTTP {}", r.status);
    if (!he.Message.empty()) text += ": " + he.Message;
    if (!he.Code.empty()) text += fmt::format(" ({})", he.Code);
    Error err = Error::Typed(text, he);
    // A 401 always gets an auth code, "not_authenticated" when the body names none.
    if (r.status == 401) err = err.WithAuthCode(he.Code.empty() ? "not_authenticated" : he.Code);
    return err;
  }
  return resp;
}

}  // namespace

// The body has to decode even on success: a 2xx answer that is not JSON is an error here.
Result<json::Value> Client::PostJSON(const ctx::Context& ctx, std::string_view path,
                                     const json::Value& body, std::string_view bearer) const {
  ZV_ASSIGN_OR_RETURN(httpx::Response r, Post(*this, ctx, path, body, bearer));
  auto doc = json::Decode(r.body);
  if (!doc.ok()) return Errorf("auth: decode account service answer: {}", doc.error());
  return doc;
}

std::string FailureReason(const Error& err, bool had_session) {
  // An empty result means there is no reason to give, which covers both no error and a cancelled
  // call.
  if (!err || errors::Is(err, errors::ErrCanceled())) return "";
  // A reason attached to the error wins over the status and network tests below.
  if (std::optional<std::string> reason = errors::AuthReason(err); reason && !reason->empty()) {
    return *reason;
  }
  if (const HTTPError* he = errors::As<HTTPError>(err)) {
    if (he->StatusCode >= 500 && he->StatusCode <= 599) return "network_unavailable";
    if (he->StatusCode == 401) {
      static const char* const kSessionCodes[] = {"device_revoked",       "invalid_session",
                                                  "session_revoked",      "not_authenticated",
                                                  "refresh_token_reused", "invalid_refresh_token",
                                                  "refresh_token_expired"};
      // A 401 without a code counts as a session failure, just like one with a listed code. A 401
      // with some other code falls through to "", since it does not show that the session is at
      // fault.
      bool session_code = he->Code.empty();
      for (const char* c : kSessionCodes) session_code = session_code || he->Code == c;
      if (session_code) return had_session ? "session_expired" : "not_logged_in";
    }
    return "";
  }
  // A deadline that ran out is left without a reason, even when it also counts as a network error.
  if (errors::Is(err, httpx::ErrNetwork()) && !errors::Is(err, errors::ErrDeadlineExceeded())) {
    return "network_unavailable";
  }
  return "";
}

Result<LoginResponse> Client::LoginAPIKey(const ctx::Context& ctx, std::string_view api_key) const {
  json::Object body;
  body.Set("apiKey", std::string(api_key));
  ZV_ASSIGN_OR_RETURN(json::Value doc, PostJSON(ctx, kAPIKeyPath, json::Value(std::move(body))));
  return LoginResponse::FromJSON(doc);
}

Error Client::RevokeSession(const ctx::Context& ctx, const Session& s) const {
  return PostJSON(ctx, kRevokeSessionPath, json::Value::MakeObject(), s.Token).error();
}

Error Client::StartOTP(const ctx::Context& ctx, std::string_view email) const {
  json::Object body;
  body.Set("email", std::string(email));
  return Post(*this, ctx, kOTPStartPath, json::Value(std::move(body)), {}).error();
}

Result<LoginResponse> Client::VerifyOTP(const ctx::Context& ctx, std::string_view email,
                                        std::string_view code) const {
  json::Object body;
  body.Set("email", std::string(email));
  body.Set("code", std::string(code));
  ZV_ASSIGN_OR_RETURN(json::Value doc, PostJSON(ctx, kOTPVerifyPath, json::Value(std::move(body))));
  return LoginResponse::FromJSON(doc);
}

// The order matters: the code is requested first, code_sent runs only once the service has
// accepted that request, and then the prompt waits for the user. A failure before SaveCLI leaves
// the store as it was.
Result<Session> LoginEmail(const ctx::Context& ctx, const Store& store, std::string_view email,
                           const CodePrompt& prompt, std::string_view registry,
                           const std::function<void()>& code_sent) {
  std::string address(strutil::TrimSpace(email));
  if (address.empty()) return Error::New("login: email is required");
  // Checked before the request, so that no code is sent out that nobody could enter.
  if (!prompt) return Error::New("login: OTP prompt is required");
  Client c = NewClient(registry);
  ZV_TRY_STATUS(c.StartOTP(ctx, address));
  if (code_sent) code_sent();
  ZV_ASSIGN_OR_RETURN(std::string typed, prompt());
  std::string code(strutil::TrimSpace(typed));
  if (code.empty())
    return Errorf("login: no one-time code entered; check that {} is your account address and "
                  "sign in again",
                  address);
  ZV_ASSIGN_OR_RETURN(LoginResponse resp, c.VerifyOTP(ctx, address, code));
  // An e-mail session must be renewable: the answer is checked as one even
  // when it does not name its method.
  if (resp.AuthMethod.empty()) resp.AuthMethod = "email_otp";
  // The session is built from the client's resolved address, not from the registry text the caller
  // passed.
  ZV_ASSIGN_OR_RETURN(Session s,
                      SessionFromLoginResponse(c.BaseURL, std::chrono::system_clock::now(), resp));
  // The address typed at sign-in fills in only when the answer names none.
  if (s.Email.empty()) s.Email = address;
  // The session is saved before the old key is cleared, so if saving fails the earlier key is
  // still there.
  ZV_TRY_STATUS(store.SaveCLI(s));
  // A key saved by an earlier API-key sign-in would renew this session as
  // that key's account.
  ZV_TRY_STATUS(store.ClearAPIKey());
  return s;
}

Result<Session> LoginAPIKey(const ctx::Context& ctx, const Store& store, std::string_view api_key,
                            std::string_view registry) {
  std::string key(strutil::TrimSpace(api_key));
  if (key.empty()) return Error::New("login: API key is required");
  Client c = NewClient(registry);
  ZV_ASSIGN_OR_RETURN(LoginResponse resp, c.LoginAPIKey(ctx, key));
  ZV_ASSIGN_OR_RETURN(Session s,
                      SessionFromLoginResponse(c.BaseURL, std::chrono::system_clock::now(), resp));
  // Unlike in LoginEmail, the method is filled in after the session is built, so
  // SessionFromLoginResponse sees the answer as the service sent it.
  if (s.AuthMethod.empty()) s.AuthMethod = "api_key";
  ZV_TRY_STATUS(store.SaveCLI(s));
  // The key is stored last, after the service has accepted it and the session is saved; a rejected
  // key never reaches the store.
  ZV_TRY_STATUS(store.SaveAPIKey(key));
  return s;
}

}  // namespace zv::auth
