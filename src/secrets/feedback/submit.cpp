/*
 * Sends a feedback payload to the registry's service as an authenticated JSON POST and reports
 * what goes wrong as a SubmitError. SubmitBugReport renders a report into a payload and passes it
 * to SubmitWithStore, which runs the attempt under WithReauth with a token from the session store
 * and leaves the HTTP exchange to Client::Submit. An answer outside 2xx goes through
 * ClassifyHTTPError, which prefers the message and code in the body to those the status implies.
 * Errors are built through MakeSubmitError, so that an unauthorized error with status 401 also
 * carries an auth code.
 */
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/httpx/httpx.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/auth/client.h"
#include "secrets/auth/reauth.h"
#include "secrets/auth/session.h"
#include "secrets/feedback/feedback.h"

namespace zv::feedback {

namespace {

constexpr size_t kErrorBodyCap = 16384;
constexpr std::chrono::milliseconds kRenewerTimeout{15000};

// With status left at 0 the error gets no auth code, even under kUnauthorized, because AuthCode
// asks for 401. Callers pass 401 where a missing session must count as not authenticated.
Error Fail(std::string code, std::string message, int status = 0) {
  return MakeSubmitError({std::move(code), std::move(message), status, ""});
}

// The standard phrase of a status the service answers with; "" for others.
std::string_view StandardReason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "502 Bad Gateway": the standard phrase where there is one (a proxy's own
// wording says nothing more), else what the answer said.
std::string StatusLine(int status, std::string_view reason) {
  std::string r(StandardReason(status));
  // A 418 has no phrase above, so a reason of "Teapot" gives "418 Teapot" and a blank one gives
  // just "418".
  if (r.empty()) r = std::string(strutil::TrimSpace(reason));
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

// The fallback when the body names no known code. Statuses without a case here, such as 409, 413
// or 500, count as kNetwork.
std::string CodeForStatus(int status) {
  switch (status) {
    case 400:
    case 422: return kInvalid;
    case 401:
    case 403: return kUnauthorized;
    case 404: return kNotLive;
    case 429: return kRateLimited;
    default: return kNetwork;
  }
}

// A missing member, a value that is not a string and a blank string all give "", so one test lets
// the caller move on to its next source.
std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m != nullptr && m->is_string() ? std::string(strutil::TrimSpace(m->as_string())) : "";
}

// The service's text as the terminal may show it: control characters
// (escape sequences among them) become spaces, so an answer cannot move the
// cursor, recolour or retitle the user's terminal.
std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Newline and tab stay so that a message keeps its layout, but a carriage return does not. An
    // ESC followed by "[31m" comes out as " [31m", which is plain text.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += ' ';  // a C1 control in UTF-8
      // Skips the second byte, so the pair 0xc2 0x9b becomes one space. The pair 0xc2 0xa9 is a
      // printable character outside the range and is copied unchanged.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string SubmitError::Text() const {
  return Message.empty() ? "feedback: " + Code : fmt::format("feedback: {}: {}", Code, Message);
}

// A 403 shares the kUnauthorized code but gives "" here, so only a 401 is marked as not
// authenticated.
std::string SubmitError::AuthCode() const {
  return Code == kUnauthorized && StatusCode == 401 ? "not_authenticated" : "";
}

Error MakeSubmitError(SubmitError e) {
  // Both texts are taken before e is moved into the typed error; read afterwards, they would come
  // from a moved-from object.
  const std::string text = e.Text();
  const std::string auth = e.AuthCode();
  Error err = Error::Typed(text, std::move(e));
  return auth.empty() ? err : err.WithAuthCode(auth);
}

const SubmitError* SubmitErrorOf(const Error& err) { return errors::As<SubmitError>(err); }

std::string NormalizeErrorCode(std::string_view s) {
  const std::string c = strutil::ToLower(strutil::TrimSpace(s));
  for (const char* code : {kInvalid, kNetwork, kNotLive, kRateLimited, kUnauthorized})
    if (c == code) return c;
  // An unknown code gives "", which tells ClassifyHTTPError to keep the code derived from the
  // status.
  return "";
}

SubmitError ClassifyHTTPError(int status, std::string_view reason, std::string_view body,
                              std::string_view retry_after) {
  // The cap comes before decoding, so a JSON object longer than 16384 bytes is cut, no longer
  // decodes, and its raw beginning serves as the message.
  const std::string_view capped = body.substr(0, std::min(body.size(), kErrorBodyCap));
  SubmitError e;
  e.Message = std::string(strutil::TrimSpace(capped));
  e.Code = CodeForStatus(status);
  if (auto doc = json::Decode(capped); doc.ok() && doc->is_object()) {
    if (std::string m = StringMember(*doc, "message"); !m.empty()) e.Message = m;
    else if (std::string m2 = StringMember(*doc, "error"); !m2.empty()) e.Message = m2;
    if (const json::Value* c = doc->Get("code"); c != nullptr && c->is_string())
      if (std::string code = NormalizeErrorCode(c->as_string()); !code.empty()) e.Code = code;
  }
  e.Message = std::string(strutil::TrimSpace(TerminalSafe(e.Message)));
  if (e.Message.empty()) e.Message = "server returned " + StatusLine(status, reason);
  e.StatusCode = status;
  e.RetryAfter = std::string(retry_after);
  return e;
}

Client NewClient(std::string_view base_url) { return Client{std::string(base_url), std::chrono::milliseconds(20000)}; }

std::string Client::Endpoint(std::string_view path) const {
  // A base that does not parse cannot be joined as a URL, so the path is simply appended to it.
  if (!httpx::ParseURL(BaseURL).ok()) return BaseURL + std::string(path);
  return registryurl::Join(BaseURL, path);
}

Result<SubmitResponse> Client::Submit(const ctx::Context& ctx, std::string_view token,
                                      const Payload& payload) const {
  // Fails before anything is sent; the same holds for an oversized payload below. The status stays
  // 0, so this error carries no auth code.
  if (strutil::TrimSpace(token).empty()) return Fail(kUnauthorized, "not authenticated");
  if (auto size = ValidatePayloadSize(payload); !size.ok()) return Fail(kInvalid, size.error().Message());
  httpx::Request req;
  req.method = "POST";
  req.url = Endpoint(kFeedbackPath);
  req.timeout = Timeout;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + std::string(strutil::TrimSpace(token))}};
  req.body = json::Encode(payload.ToJSON());
  req.max_body = 1 << 20;
  req.truncate_body = true;
  auto resp = httpx::Do(ctx, req);
  // There is no HTTP answer here, so the error has no status and no Retry-After.
  if (!resp.ok()) return Fail(kNetwork, resp.error().Message());
  if (resp->status < 200 || resp->status > 299)
    return MakeSubmitError(ClassifyHTTPError(resp->status, resp->reason, resp->body, resp->Header("Retry-After")));
  auto doc = json::Decode(resp->body);
  // A 2xx answer that cannot be read is still a failure, and it keeps its status: a 200 with an
  // HTML page gives kInvalid with 200.
  if (!doc.ok() || !doc->is_object())
    return Fail(kInvalid, "decode response: " + (doc.ok() ? std::string("not a JSON object") : doc.error().Message()),
                resp->status);
  SubmitResponse out;
  if (const json::Value* u = doc->Get("issueUrl"); u != nullptr && u->is_string()) out.IssueURL = u->as_string();
  // A number that cannot be read is not an error by itself, since the check below is content with
  // a URL alone.
  if (const json::Value* n = doc->Get("issueNumber"); n != nullptr) (void)n->GetInt64(&out.IssueNumber);
  if (const json::Value* v = doc->Get("schemaVersion"); v != nullptr) {
    int64_t sv = 0;
    if (v->GetInt64(&sv)) out.SchemaVersion = static_cast<int>(sv);
  }
  if (out.IssueURL.empty() && out.IssueNumber == 0)
    return Fail(kInvalid, "response did not include issueUrl or issueNumber", resp->status);
  return out;
}

Result<SubmitResponse> SubmitWithStore(const ctx::Context& ctx, const auth::Store& store,
                                       std::string_view registry, const Payload& payload) {
  auth::Client account = auth::NewClient(registry);
  account.Timeout = kRenewerTimeout;
  auth::ClientRenewer renewer(account);
  const std::string base = account.RegistryBaseURL();
  // Without a stored session this ends before the reauthentication machinery starts. The 401 is
  // set by hand to give the error its auth code.
  if (!store.Load().ok()) return Fail(kUnauthorized, "not authenticated", 401);
  SubmitResponse out;
  Error err = auth::WithReauth(ctx, renewer, store, [&](const std::string& token) -> Error {
    // Loaded again inside the callback, so that the registry check looks at the session stored
    // when the callback runs, not at the one seen above.
    auto session = store.Load();
    if (!session.ok()) return Fail(kUnauthorized, "not authenticated", 401);
    // A session of another registry stops here, before its token is sent to this one. The status
    // stays 0, so the error is not marked as not authenticated.
    if (Error mismatch = auth::CheckSessionRegistry(registry, *session))
      return Fail(kUnauthorized, mismatch.Message());
    auto sent = NewClient(base).Submit(ctx, token, payload);
    if (!sent.ok()) return sent.error();
    // The callback can return only an Error, so the response leaves through the captured variable,
    // which is read only once WithReauth has succeeded.
    out = *sent;
    return {};
  });
  if (err) return err;
  return out;
}

Result<std::string> SubmitBugReport(const ctx::Context& ctx, const BugReport& report) {
  Result<auth::Store> store = auth::DefaultStore();
  if (!store.ok()) return store.error();
  Draft d;
  d.Type = "bug";
  d.Title = report.Title;
  d.Area = report.Area;
  d.Body = report.Body;
  d.Repro = report.Reproduction;
  // Diagnostics that are blank after trimming leave the draft's attachment fields as they were.
  if (!strutil::TrimSpace(report.Diagnostics).empty()) {
    d.AttachDiagnostics = true;
    d.DiagnosticsSummary = report.Diagnostics;
  }
  d.ClientVersion = "zv " + report.Version;
  d.Platform = report.Platform;
  ZV_ASSIGN_OR_RETURN(Rendered rendered, Render(d));
  ZV_ASSIGN_OR_RETURN(SubmitResponse sent, SubmitWithStore(ctx, *store, report.Registry, rendered.Payload));
  // Submit accepts an answer with just an issue number, but this function's result is the URL, so
  // that case is an error here even though the service has already answered with success.
  if (sent.IssueURL.empty()) return Error::New("feedback submit returned empty issue URL");
  return sent.IssueURL;
}

}  // namespace zv::feedback
