/*
 * Signs a command-line client in to a vault service with the OAuth device flow and has that
 * service run one command with secrets bound to its environment. Client::New settles the origins
 * and hooks, and Login stores a refresh token in a record under the home directory. Run validates
 * a request, gets an access token from AccessToken, posts the call and, on a 401, renews and
 * repeats it once. The record on disk is the state that calls and processes share, so the methods
 * that read and then rewrite it take its lock file first. Command output goes through TerminalSafe
 * before a caller sees it.
 */
#include "secrets/vaultremote/vaultremote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/lockhome/lockhome.h"
#include "platform/registryurl/registryurl.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::vaultremote {

namespace {

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Longer than the 110 seconds Validate allows a command, so even the longest one leaves 40 seconds
// for the round trip.
constexpr auto kMCPTimeout = std::chrono::seconds(150);
constexpr auto kDefaultHTTPTimeout = std::chrono::seconds(120);
constexpr auto kLockWait = std::chrono::seconds(30);
// An access token this close to its end is renewed first.
constexpr int64_t kRenewMarginMS = 30'000;

class StderrWriter : public io::Writer {
 public:
  Error Write(std::string_view s) override {
    std::fwrite(s.data(), 1, s.size(), stderr);
    return {};
  }
};

Result<httpx::Response> DefaultHTTP(const ctx::Context& ctx, const httpx::Request& req) {
  return httpx::Do(ctx, req);
}

// An origin as the client needs one: a host, nothing after it, https or
// loopback http.
Result<std::string> CheckOrigin(std::string_view text, std::string_view example) {
  std::string t(strutil::TrimSpace(text));
  if (!t.empty() && t.back() == '/') t.pop_back();
  auto u = httpx::ParseURL(t);
  const bool bare = u.ok() && !u->host.empty() && u->target == "/" &&
                    t.find('?') == std::string::npos && t.find('#') == std::string::npos &&
                    t.find('@') == std::string::npos &&
                    t.find('/', t.find("://") + 3) == std::string::npos;
  if (!bare)
    return Error::New(fmt::format("{} is not an origin such as {}", strutil::Quote(t), example));
  if (u->scheme != "https" && !(u->scheme == "http" && httpx::IsLoopbackHost(u->host)))
    return Error::New(fmt::format("{} must use https (plain http only on a loopback host)",
                                  strutil::Quote(t)));
  // Just the scheme is lowercased; the host keeps the spelling it was given. The result is stored
  // in the record and later compared with it as a plain string.
  return strutil::ToLower(t.substr(0, t.find("://") + 3)) + t.substr(t.find("://") + 3);
}

std::string DefaultIssuer() { return registryurl::Default(); }

std::string DefaultVaultOrigin() {
  auto v = zvvhttp::VaultOriginForRegistry(registryurl::Default(), "");
  return v.ok() ? *v : std::string(zvvhttp::kProductionVaultOrigin);
}

// Works on bytes, so a space becomes %20, "&" becomes %26 and a two-byte character becomes two
// escapes. The loop variable is unsigned because std::isalnum is undefined for negative values
// other than EOF.
std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int64_t MillisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t IntMember(const json::Value& v, std::string_view key, int64_t fallback) {
  int64_t n = 0;
  const json::Value* m = v.Get(key);
  return m != nullptr && m->GetInt64(&n) ? n : fallback;
}

// A token as a header may carry it: visible ASCII only.
bool TokenText(std::string_view t) {
  if (t.empty() || t.size() > 8192) return false;
  // A space or line break fails, so a token cannot end its header line and begin another. Where
  // char is signed, bytes from 0x80 up are negative and fail the first test; where it is unsigned,
  // they fail the second.
  return std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// The record kept in <home>/state/vault-remote.json.
struct Record {
  // An empty refreshToken is a valid state: a spent seed is recorded before any token has come
  // back, and a refused renewal clears both tokens. spentSeed holds the SHA-256 hex of the seed,
  // not the seed itself.
  std::string issuer, vaultOrigin, tokenEndpoint, refreshToken, accessToken, spentSeed;
  int64_t accessExpiresAt = 0;

  std::string Encode() const {
    json::Object o;
    o.Set("schema", std::string(kRecordSchema))
        .Set("issuer", issuer)
        .Set("vault_origin", vaultOrigin)
        .Set("token_endpoint", tokenEndpoint)
        .Set("refresh_token", refreshToken);
    // The expiry is written just along with a token; Decode reads a missing one as 0, which leaves
    // AccessToken nothing to reuse.
    if (!accessToken.empty())
      o.Set("access_token", accessToken).Set("access_expires_at", accessExpiresAt);
    if (!spentSeed.empty()) o.Set("spent_seed", spentSeed);
    return json::Indented(o);
  }
  static Result<Record> Decode(std::string_view text) {
    ZV_ASSIGN_OR_RETURN(json::Value v, json::Decode(text));
    if (!v.is_object() || v.GetString("schema") != kRecordSchema)
      return Error::New(fmt::format("not a {} record", kRecordSchema));
    Record r;
    r.issuer = v.GetString("issuer");
    r.vaultOrigin = v.GetString("vault_origin");
    r.tokenEndpoint = v.GetString("token_endpoint");
    r.refreshToken = v.GetString("refresh_token");
    r.accessToken = v.GetString("access_token");
    r.accessExpiresAt = IntMember(v, "access_expires_at", 0);
    r.spentSeed = v.GetString("spent_seed");
    return r;
  }
};

// The record, none when there is no file; a damaged one is an error.
Result<std::optional<Record>> ReadRecord(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> text, fsutil::ReadRegularIfPresent(path));
  if (!text) return std::optional<Record>();
  ZV_ASSIGN_OR_RETURN(Record r, Record::Decode(*text));
  return std::optional<Record>(std::move(r));
}

// The record holds live tokens, so a new directory and the file are made for the owner alone. The
// atomic replace keeps a reader from seeing half a record.
Error WriteRecord(const std::string& path, const Record& r) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (Error e = fsutil::MkdirAll(dir, 0700)) return e;
  return fsutil::WriteFileAtomicDurable(path, r.Encode(), 0600);
}

// A closed list: ReadAnswer rejects an answer whose code is not here, so a new tool code has to be
// added before callers can see it as a ToolError.
const std::set<std::string>& ToolCodes() {
  static const std::set<std::string> codes = {
      "denied",   "pending_approval", "not_found",      "invalid_args",   "conflict",
      "unsupported", "internal",      "expired",        "decrypt_failed", "no_device_online",
      "device_offline", "device_timeout", "rate_limited", "too_many_requests"};
  return codes;
}

Error UnexpectedShape() { return Error::New("the vault answered in an unexpected shape"); }

// The outcome or tool error of a status-200 answer.
Result<RunOutcome> ReadAnswer(std::string_view body) {
  // Undecodable bytes are kept here so that TerminalSafe drops them rather
  // than showing replacement characters.
  json::DecodeOptions keep;
  keep.keep_invalid_utf8 = true;
  auto doc = json::Decode(body, keep);
  if (!doc.ok() || !doc->is_object()) return UnexpectedShape();
  const json::Value* ver = doc->Get("jsonrpc");
  const json::Value* id = doc->Get("id");
  int64_t idn = 0;
  if (ver == nullptr || !ver->is_string() || ver->as_string() != "2.0" || id == nullptr ||
      !id->GetInt64(&idn) || idn != 1)
    return UnexpectedShape();
  const json::Value* result = doc->Get("result");
  const json::Value* error = doc->Get("error");
  // True when both are present or both are absent; a JSON-RPC response carries exactly one of
  // them.
  if ((result == nullptr) == (error == nullptr)) return UnexpectedShape();
  if (error != nullptr) {
    int64_t code = 0;
    const json::Value* c = error->Get("code");
    if (c == nullptr || !c->GetInt64(&code)) return UnexpectedShape();
    return Error::New(fmt::format("the vault refused the request (JSON-RPC {})", code));
  }
  if (!result->is_object()) return UnexpectedShape();
  const json::Value* sc = result->Get("structuredContent");
  if (sc == nullptr || !sc->is_object()) return UnexpectedShape();
  const json::Value* is_error = result->Get("isError");
  if (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) {
    const json::Value* code = sc->Get("code");
    const json::Value* retry = sc->Get("retry_after_s");
    int64_t after = 0;
    // The size test makes the shape exact: code and retry_after_s and nothing else. As the code is
    // then known to be from the fixed list, it can go into the message without TerminalSafe.
    if (sc->as_object().size() != 2 || code == nullptr || !code->is_string() ||
        !ToolCodes().count(code->as_string()) || retry == nullptr || !retry->GetInt64(&after) ||
        after < 0)
      return UnexpectedShape();
    return Error::Typed(fmt::format("the vault's secrets_run tool failed ({})", code->as_string()),
                        ToolError{code->as_string(), after});
  }
  const json::Value* exit = sc->Get("exit_code");
  const json::Value* out = sc->Get("stdout");
  const json::Value* err = sc->Get("stderr");
  const json::Value* cut = sc->Get("truncated");
  RunOutcome o;
  // Exactly four members here; a fifth one turns the whole answer into a shape error. GetInt64
  // fills o.ExitCode during the test, and o is dropped if a later part fails.
  if (sc->as_object().size() != 4 || exit == nullptr || !exit->GetInt64(&o.ExitCode) ||
      o.ExitCode < 0 || out == nullptr || !out->is_string() || err == nullptr ||
      !err->is_string() || cut == nullptr || !cut->is_bool())
    return UnexpectedShape();
  o.Stdout = TerminalSafe(out->as_string());
  o.Stderr = TerminalSafe(err->as_string());
  o.Truncated = cut->as_bool();
  return o;
}

// An empty Project or VaultID and a TimeoutS of 0 are left out of the arguments instead of being
// sent as blanks. A Binding's Ref travels under the key "name", and ReadAnswer expects the id 1
// set here.
std::string RunBody(const RunRequest& r) {
  json::Array argv, env;
  for (const std::string& a : r.Argv) argv.push_back(a);
  for (const Binding& b : r.Env) env.push_back(json::Object().Set("var", b.Var).Set("name", b.Ref));
  json::Object args;
  args.Set("argv", std::move(argv)).Set("env", std::move(env));
  if (!r.Project.empty()) args.Set("cwd_project", r.Project);
  if (r.TimeoutS > 0) args.Set("timeout_s", r.TimeoutS);
  if (!r.VaultID.empty()) args.Set("vault_id", r.VaultID);
  json::Object meta;
  meta.Set("io.modelcontextprotocol/protocolVersion", std::string(kProtocolVersion))
      .Set("io.modelcontextprotocol/clientCapabilities", json::Object());
  json::Object params;
  params.Set("name", "secrets_run").Set("arguments", std::move(args)).Set("_meta", std::move(meta));
  json::Object call;
  call.Set("jsonrpc", "2.0").Set("id", 1).Set("method", "tools/call").Set("params", std::move(params));
  return json::Compact(call);
}

// "the vault refused the request (HTTP 403: <message>)".
Error Refusal(std::string_view what, const httpx::Response& resp) {
  httpx::ErrorBody b = httpx::ParseErrorBody(resp.body);
  std::string detail = b.message.empty() ? b.code : b.message;
  if (detail.empty()) {
    // OAuth error answers name their error at the top.
    auto doc = json::Decode(resp.body);
    if (doc.ok()) detail = doc->GetString("error");
  }
  // The cut at 200 bytes may split a character or an escape sequence; making it before
  // TerminalSafe lets that drop the broken tail. When nothing is left, the message has the status
  // alone, as in "(HTTP 502)".
  detail = TerminalSafe(detail.substr(0, 200));
  return Error::New(detail.empty() ? fmt::format("{} (HTTP {})", what, resp.status)
                                   : fmt::format("{} (HTTP {}: {})", what, resp.status, detail));
}

}  // namespace

struct Client::Metadata {
  std::string deviceEndpoint, tokenEndpoint;
};

struct Client::Tokens {
  std::string access;
};

const ToolError* AsToolError(const Error& err) { return errors::As<ToolError>(err); }

// Skips whole escape sequences and not just the ESC byte, as the leftover parameters would show up
// as text: ESC followed by "[31mred" gives "red". Tabs, newlines and carriage returns are kept;
// other control characters, undecodable bytes and the bidirectional formatting characters tested
// below are dropped.
std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {  // an escape sequence: CSI, OSC/DCS/APC/PM/SOS, or one character
      ++i;
      if (i >= text.size()) break;
      const char kind = text[i++];
      // Parameters run up to a final byte from 0x40 to 0x7e, which is skipped too. In "[31m" the
      // loop passes 3 and 1, stops at m, and the next step passes m.
      if (kind == '[') {
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
        if (i < text.size()) ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
        // These sequences end with BEL, one byte, or with ESC and a backslash, two bytes, hence
        // the step of 1 or 2. An unterminated one swallows the rest of the text.
        while (i < text.size() && text[i] != '\a' &&
               !(text[i] == 0x1b && i + 1 < text.size() && text[i + 1] == '\\'))
          ++i;
        if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
      }
      continue;
    }
    char32_t cp = 0;
    const size_t n = strutil::DecodeRune(text.substr(i), &cp);
    if (n == 0) {  // an undecodable byte
      ++i;
      continue;
    }
    // The controls from 0x80 to 0x9f take two bytes each in UTF-8, so they can be recognised just
    // after decoding.
    const bool control = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') ||
                         (cp >= 0x7f && cp <= 0x9f);
    const bool bidi = (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
    if (!control && !bidi) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

Error Validate(const RunRequest& r) {
  if (r.Argv.empty() || r.Argv.size() > 64)
    return Error::New("give 1 to 64 program arguments after --");
  if (r.Env.empty() || r.Env.size() > 16) return Error::New("give 1 to 16 --env VAR=REF pairs");
  static const std::regex var("^[A-Z_][A-Z0-9_]*$");
  std::set<std::string> seen;
  for (const Binding& b : r.Env) {
    if (b.Var.size() > 128 || !std::regex_match(b.Var, var))
      return Error::New("an --env variable must match [A-Z_][A-Z0-9_]* and be at most 128 bytes");
    if (!seen.insert(b.Var).second) return Error::New("an --env variable is given twice");
    if (b.Ref.empty()) return Error::New("an --env pair names no secret");
  }
  if (r.Project.size() > 128) return Error::New("--project is at most 128 characters");
  // 0 passes as well and stands for no timeout given: RunBody then leaves timeout_s out.
  if (r.TimeoutS < 0 || r.TimeoutS > 110) return Error::New("--timeout is 1 to 110 seconds");
  return {};
}

// Both origins are checked and normalised here, so the other methods can append paths to them
// directly and compare them with the record by string equality. Hooks left unset get the real HTTP
// client, environment, clock and sleep.
Result<Client> Client::New(Config c) {
  if (c.Home.empty()) return Error::New("ZOLVANE_HOME is not resolved");
  std::string issuer = c.Issuer.empty() ? DefaultIssuer() : c.Issuer;
  if (strutil::TrimSpace(issuer).empty()) issuer = DefaultIssuer();
  auto iss = CheckOrigin(issuer, "https://registry.example.com");
  if (!iss.ok()) return Errorf("issuer: {}", iss.error());
  std::string vault = strutil::TrimSpace(c.VaultOrigin).empty() ? DefaultVaultOrigin() : c.VaultOrigin;
  auto vo = CheckOrigin(vault, "https://vault.example.com");
  if (!vo.ok()) return Errorf("vault origin: {}", vo.error());
  c.Issuer = *iss;
  c.VaultOrigin = *vo;
  if (!c.HTTP) c.HTTP = DefaultHTTP;
  if (!c.Getenv) c.Getenv = [](std::string_view name) { return env::Get(name); };
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  if (!c.Sleep)
    c.Sleep = [](const ctx::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); };
  if (c.Warnings == nullptr) {
    // Static, because the Client keeps just a pointer to it and lives on after this call.
    static StderrWriter err;
    c.Warnings = &err;
  }
  Client out;
  out.c_ = std::move(c);
  return out;
}

std::string Client::RecordFile() const { return c_.Home + "/" + std::string(kRecordPath); }

// The client id is itself a URL below the issuer. Device sign-in, polling and renewal all send
// this same one.
std::string Client::ClientID() const { return c_.Issuer + "/oauth/clients/zv-cli.json"; }

// The status is not looked at: callers judge it themselves, and an error from here means that the
// call itself failed. The message names the URL but not the form, which may hold tokens.
Result<httpx::Response> Client::PostForm(
    const ctx::Context& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& form) const {
  httpx::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  for (const auto& [k, v] : form)
    req.body += (req.body.empty() ? "" : "&") + FormEscape(k) + "=" + FormEscape(v);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultHTTPTimeout);
  req.max_body = kMaxAnswerBytes;
  auto resp = c_.HTTP(ctx, req);
  if (!resp.ok()) return Errorf("call {}: {}", url, resp.error());
  return resp;
}

// AccessToken also comes through here when its record has no token endpoint, so the device grant
// is required of the server even for a renewal from a seed.
Result<Client::Metadata> Client::ReadMetadata(const ctx::Context& ctx) const {
  httpx::Request req;
  req.url = c_.Issuer + "/.well-known/oauth-authorization-server";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultHTTPTimeout);
  req.max_body = kMaxAnswerBytes;
  auto resp = c_.HTTP(ctx, req);
  if (!resp.ok()) return Errorf("call {}: {}", req.url, resp.error());
  if (resp->status != 200) return Refusal("the authorization server metadata is unavailable", *resp);
  auto doc = json::Decode(resp->body);
  if (!doc.ok() || !doc->is_object())
    return Error::New("the authorization server metadata is not a JSON object");
  bool device_grant = false;
  if (const json::Value* g = doc->Get("grant_types_supported"); g != nullptr && g->is_array())
    for (const json::Value& t : g->as_array())
      device_grant = device_grant || (t.is_string() && t.as_string() == kDeviceGrant);
  Metadata m{doc->GetString("device_authorization_endpoint"), doc->GetString("token_endpoint")};
  if (!device_grant || m.deviceEndpoint.empty())
    return Error::New("the authorization server does not offer the device-code sign-in");
  if (m.tokenEndpoint.empty()) return Error::New("the authorization server names no token endpoint");
  // Device codes and refresh tokens get posted to these addresses, so both must parse and pass the
  // transport check before either is used.
  for (const std::string* url : {&m.deviceEndpoint, &m.tokenEndpoint}) {
    auto u = httpx::ParseURL(*url);
    if (!u.ok() || httpx::CheckTransport(*u))
      return Error::New(fmt::format("the authorization server names an unusable endpoint {}",
                                    strutil::Quote(*url)));
  }
  return m;
}

// With export_only the refresh token is returned and nothing is written; otherwise the record is
// saved and the returned string is empty.
Result<std::string> Client::Login(const ctx::Context& ctx, std::string_view scope,
                                  const PromptFn& prompt, bool export_only) {
  const std::string sc = scope.empty() ? std::string(kDefaultScope) : std::string(scope);
  auto meta = ReadMetadata(ctx);
  if (!meta.ok()) return Errorf("start device sign-in: {}", meta.error());
  auto started = PostForm(ctx, meta->deviceEndpoint,
                          {{"client_id", ClientID()}, {"scope", sc}, {"resource", c_.VaultOrigin + "/mcp"}});
  if (!started.ok()) return Errorf("start device sign-in: {}", started.error());
  if (started->status != 200)
    return Errorf("start device sign-in: {}", Refusal("the authorization server refused", *started));
  auto doc = json::Decode(started->body);
  if (!doc.ok() || !doc->is_object())
    return Error::New("start device sign-in: the answer is not a JSON object");
  // Kept exactly as received, since it has to be sent back unchanged when polling. The prompt
  // fields below are meant for display and are filtered.
  const std::string device_code = doc->GetString("device_code");
  DeviceCodePrompt p;
  p.UserCode = TerminalSafe(doc->GetString("user_code"));
  p.VerificationURI = TerminalSafe(doc->GetString("verification_uri"));
  p.VerificationURIComplete = TerminalSafe(doc->GetString("verification_uri_complete"));
  p.ExpiresInS = IntMember(*doc, "expires_in", 0);
  // A missing interval counts as 5 seconds, and a zero or negative one is raised to 1 so that the
  // polling loop cannot spin.
  int64_t interval = std::max<int64_t>(IntMember(*doc, "interval", 5), 1);
  if (device_code.empty() || p.UserCode.empty() || p.VerificationURI.empty() || p.ExpiresInS <= 0)
    return Error::New("start device sign-in: the answer lacks the device code, user code, "
                      "verification address or lifetime");
  prompt(p);

  const int64_t deadline = MillisOf(c_.Now()) + p.ExpiresInS * 1000;
  json::Value granted;
  for (;;) {
    if (Error e = c_.Sleep(ctx, std::chrono::seconds(interval))) return e;
    auto polled = PostForm(ctx, meta->tokenEndpoint,
                           {{"grant_type", std::string(kDeviceGrant)},
                            {"device_code", device_code},
                            {"client_id", ClientID()}});
    if (!polled.ok()) return polled.error();
    auto answer = json::Decode(polled->body);
    if (polled->status == 200 && answer.ok() && answer->is_object()) {
      granted = *answer;
      break;
    }
    const std::string err = answer.ok() ? answer->GetString("error") : "";
    if (err == "authorization_pending" || err == "slow_down") {
      // The longer interval stays for later polls: starting from 5 seconds, two slow_down answers
      // make it 15.
      if (err == "slow_down") interval += 5;
      if (MillisOf(c_.Now()) >= deadline) return Error::New("the device code expired; sign in again");
      continue;
    }
    if (err == "access_denied") return Error::New("the sign-in was declined");
    if (err == "expired_token") return Error::New("the device code expired; sign in again");
    return Refusal("the authorization server refused the sign-in", *polled);
  }
  Record rec;
  rec.issuer = c_.Issuer;
  rec.vaultOrigin = c_.VaultOrigin;
  rec.tokenEndpoint = meta->tokenEndpoint;
  rec.refreshToken = granted.GetString("refresh_token");
  rec.accessToken = granted.GetString("access_token");
  if (rec.refreshToken.empty()) return Error::New("the authorization server issued no refresh token");
  if (!TokenText(rec.accessToken) || !TokenText(rec.refreshToken))
    return Error::New("the authorization server issued an unusable access token");
  // Without expires_in the expiry is the present moment, so AccessToken renews before the first
  // use.
  rec.accessExpiresAt = MillisOf(c_.Now()) + IntMember(granted, "expires_in", 0) * 1000;
  if (export_only) return rec.refreshToken;

  const std::string path = RecordFile();
  auto lock = lockhome::AcquirePath(ctx, path + ".lock", kLockWait);
  if (!lock.ok()) return Errorf("lock the vault remote sign-in: {}", lock.error());
  auto earlier = ReadRecord(path);
  if (!earlier.ok()) {
    (void)c_.Warnings->Write(fmt::format(
        "warning: ZOLVANE_HOME/{} could not be read ({}); replacing it with this sign-in\n",
        kRecordPath, earlier.error().Message()));
  } else if (*earlier) {
    // The hash of the spent seed is carried over; without it, a seed still set in the environment
    // would look unused to AccessToken once this sign-in's refresh token is gone.
    rec.spentSeed = (*earlier)->spentSeed;
  }
  if (Error e = WriteRecord(path, rec)) return Errorf("save the vault remote sign-in: {}", e);
  return std::string();
}

Result<Client::Tokens> Client::AccessToken(const ctx::Context& ctx, bool force_renew) {
  const std::string path = RecordFile();
  // Held to the end of the method, over the network call as well: when the server rotates refresh
  // tokens, a second process must wait and read the new token rather than send the old one.
  auto lock = lockhome::AcquirePath(ctx, path + ".lock", kLockWait);
  if (!lock.ok()) return Errorf("lock the vault remote sign-in: {}", lock.error());
  auto read = ReadRecord(path);
  Record rec;
  if (read.ok() && *read && (*read)->issuer == c_.Issuer && (*read)->vaultOrigin == c_.VaultOrigin)
    rec = **read;
  else if (read.ok() && *read)
    rec.spentSeed = (*read)->spentSeed;  // another service's sign-in: not used here
  const int64_t now = MillisOf(c_.Now());
  // With an expiry of 100,000 ms, a call at 69,999 reuses the token (99,999 is below it) and a
  // call at 70,000 renews. force_renew skips this, for a token the vault has refused despite its
  // stored expiry.
  if (!force_renew && !rec.accessToken.empty() && now + kRenewMarginMS < rec.accessExpiresAt)
    return Tokens{rec.accessToken};

  std::string refresh = rec.refreshToken;
  // The seed from the environment is tried just when the record offers no refresh token, so a
  // stored sign-in takes precedence.
  if (refresh.empty()) {
    const std::string seed(strutil::TrimSpace(c_.Getenv(kSeedVar)));
    if (!seed.empty() && digest::Sha256Hex(seed) != rec.spentSeed) {
      refresh = seed;
      // Spent before it is sent: a seed goes out once, whatever comes back.
      rec.issuer = c_.Issuer;
      rec.vaultOrigin = c_.VaultOrigin;
      rec.spentSeed = digest::Sha256Hex(seed);
      if (Error e = WriteRecord(path, rec)) return Errorf("save the vault remote sign-in: {}", e);
    }
  }
  if (refresh.empty()) return Error::New("no usable vault remote sign-in; run `zv secrets remote login`");
  // A record begun from a seed has no endpoint yet; one saved by Login does, which spares the
  // metadata request.
  if (rec.tokenEndpoint.empty()) {
    ZV_ASSIGN_OR_RETURN(Metadata m, ReadMetadata(ctx));
    rec.tokenEndpoint = m.tokenEndpoint;
  }
  auto resp = PostForm(ctx, rec.tokenEndpoint,
                       {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"client_id", ClientID()}});
  if (!resp.ok()) return resp.error();
  auto doc = json::Decode(resp->body);
  if (resp->status != 200 || !doc.ok() || !doc->is_object()) {
    // A refused refresh token is spent: keep nothing that would send it again.
    rec.refreshToken.clear();
    rec.accessToken.clear();
    (void)WriteRecord(path, rec);
    return Errorf("{}; run `zv secrets remote login`",
                  Refusal("the authorization server refused the renewal", *resp));
  }
  rec.accessToken = doc->GetString("access_token");
  const std::string rotated = doc->GetString("refresh_token");
  // A server that does not rotate sends no new refresh token; the one just used is then kept, even
  // when it came from the seed.
  rec.refreshToken = rotated.empty() ? refresh : rotated;
  // Counted from the time read before the request, so the stored expiry errs on the early side.
  // Without expires_in it equals now: the token serves this call and the next one renews.
  rec.accessExpiresAt = now + IntMember(*doc, "expires_in", 0) * 1000;
  if (!TokenText(rec.accessToken)) return Error::New("the authorization server issued an unusable access token");
  if (Error e = WriteRecord(path, rec)) return Errorf("save the vault remote sign-in: {}", e);
  return Tokens{rec.accessToken};
}

// The refresh token stays in the record, so the next AccessToken call renews instead of asking for
// a new sign-in. No record at all counts as success, as there is nothing to drop.
Error Client::DropAccessToken(const ctx::Context& ctx) {
  const std::string path = RecordFile();
  auto lock = lockhome::AcquirePath(ctx, path + ".lock", kLockWait);
  if (!lock.ok()) return lock.error();
  auto read = ReadRecord(path);
  if (!read.ok() || !*read) return read.ok() ? Error() : read.error();
  Record rec = **read;
  rec.accessToken.clear();
  rec.accessExpiresAt = 0;
  return WriteRecord(path, rec);
}

Result<httpx::Response> Client::CallMCP(const ctx::Context& ctx, const std::string& body,
                                        const std::string& token) const {
  httpx::Request req;
  req.method = "POST";
  req.url = c_.VaultOrigin + "/mcp";
  // The tool name and method are repeated in these headers and have to agree with the body from
  // RunBody.
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"},
                 {"MCP-Protocol-Version", std::string(kProtocolVersion)},
                 {"Mcp-Method", "tools/call"},
                 {"Mcp-Name", "secrets_run"}};
  req.body = body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMCPTimeout);
  // One byte over the cap is kept, so an oversized answer is told apart.
  req.max_body = kMaxAnswerBytes + 1;
  req.truncate_body = true;
  auto resp = c_.HTTP(ctx, req);
  if (!resp.ok()) return Errorf("call {}: {}", req.url, resp.error());
  if (resp->body.size() > kMaxAnswerBytes) return Error::New("the vault answer is over its size cap");
  return resp;
}

Result<RunOutcome> Client::Run(const ctx::Context& ctx, const RunRequest& r) {
  // Checked first, so a malformed request neither reads the record nor spends a refresh token.
  if (Error e = Validate(r)) return e;
  const std::string body = RunBody(r);
  ZV_ASSIGN_OR_RETURN(Tokens t, AccessToken(ctx, false));
  ZV_ASSIGN_OR_RETURN(httpx::Response resp, CallMCP(ctx, body, t.access));
  // The vault can refuse a token that still looks valid by its stored expiry, so one forced
  // renewal and one repeat of the same body follow. A second 401 ends the attempt, which keeps the
  // tool calls to at most two.
  if (resp.status == 401) {
    ZV_ASSIGN_OR_RETURN(Tokens renewed, AccessToken(ctx, true));
    ZV_ASSIGN_OR_RETURN(resp, CallMCP(ctx, body, renewed.access));
    if (resp.status == 401) {
      (void)DropAccessToken(ctx);
      return Error::New("the vault refused the renewed sign-in (401); run `zv secrets remote login`");
    }
  }
  if (resp.status != 200) return Refusal("the vault refused the request", resp);
  return ReadAnswer(resp.body);
}

}  // namespace zv::vaultremote
