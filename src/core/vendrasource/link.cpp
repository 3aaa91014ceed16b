// Linking through the browser: the authorization-code grant with PKCE, its
// one-shot redirect server on the loopback interface, unlinking, and the
// browser opener.
#include "core/vendrasource/link.h"

#include <fmt/core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/vendrasource/linkoauth.h"
#include "install/harnessconfig/url.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/errors.h"

namespace zv::vendrasource {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds two things separately: reading one whole request, and writing its answer.
constexpr auto kHeaderWait = 10s;
constexpr auto kShutdownWait = 2s;
// Applied to the header and to the body each, not to their sum.
constexpr size_t kRequestCap = 16384;
constexpr size_t kCodeCap = 64;
// Like kCodeCap, limits how much text from the redirect's query is repeated in an error message.
constexpr size_t kTextCap = 200;

// What the redirect handler hands the waiting Link: the code or an error.
struct callbackResult {
  // JudgeRedirect fills exactly one of the two: a code with an empty err, or an err with an empty
  // code.
  std::string code;
  Error err;
};

// The answer to one redirect request.
struct page {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
};

page HtmlPage(int status, std::string_view text) { return {status, "text/html; charset=utf-8", PageBody(text)}; }

// The single result a Link waits for: the first request with the right
// state delivers it, every later one is told it came too late.
class resultSlot {
 public:
  // False when a result was delivered already.
  bool Deliver(callbackResult r) {
    // Runs on the server's thread while Wait runs on the linking one. The test and the store share
    // one lock, so a second result can't replace the first.
    std::lock_guard<std::mutex> g(mu_);
    if (delivered_) return false;
    delivered_ = true;
    result_ = std::move(r);
    cv_.notify_all();
    return true;
  }
  // The result, or nothing once ctx ends.
  std::optional<callbackResult> Wait(const ctx::Context& ctx) {
    std::unique_lock<std::mutex> g(mu_);
    // The result is tested before the context, so an approval that arrived wins even if the time
    // ran out at the same moment. The loop also absorbs spurious wake-ups.
    while (!result_) {
      if (ctx.Done()) return std::nullopt;
      // The end of ctx doesn't notify cv_, so the wait is cut into 20 ms slices; a cancellation is
      // noticed about that late.
      cv_.wait_for(g, 20ms);
    }
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool delivered_ = false;
  std::optional<callbackResult> result_;
};

using pageFunc = std::function<page(const std::string& method, const std::string& target)>;

// The loopback HTTP server of one Link: accepts on 127.0.0.1 at a port the
// system picks, answers each request with the handler on its own
// connection, and shuts down waiting at most kShutdownWait for requests in
// flight.
class redirectServer {
 public:
  // Separate from Serve because the port must be known before the redirect URI can be built. A
  // browser connecting in between waits in the listen backlog.
  Status Listen() {
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return Errorf("vendra link: open a loopback port for the sign-in redirect: {}", Error::New(ec.message()));
    // Port 0 asked the system to choose, so the real number can be read only after the bind.
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }
  int Port() const { return port_; }

  // Call once, after Listen: assigning over a thread that is still joinable would terminate the
  // process. The handler is stored before the thread starts and not changed afterwards, so the
  // loop reads it without a lock.
  void Serve(pageFunc handler) {
    handler_ = std::move(handler);
    // Must come before the thread: run() returns at once when the loop has nothing pending.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~redirectServer() { Shutdown(); }

  // Does nothing if Serve never ran or a shutdown was done already, so the destructor may follow
  // an explicit call. It joins the loop's thread and so must not be called from a handler.
  void Shutdown() {
    if (!thread_.joinable()) return;
    // The acceptor isn't safe to use from two threads at once, so the close is handed to the
    // loop's thread. It ends the pending accept with an error, which stops Accept from re-arming.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    {
      std::unique_lock<std::mutex> g(mu_);
      // Gives a page being written the chance to reach the browser. A client that connected and
      // stays silent holds this up for the full two seconds at most.
      cv_.wait_for(g, kShutdownWait, [this] { return active_ == 0; });
    }
    // Handlers still pending are abandoned; their connections are released when io_ is destroyed.
    io_.stop();
    thread_.join();
  }

 private:
  // Owned by its own pending handlers: each captures shared_from_this, and when the last one is
  // gone the object dies and counts itself out. It must therefore be created through make_shared,
  // as Accept does.
  class connection : public std::enable_shared_from_this<connection> {
   public:
    connection(redirectServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
      std::lock_guard<std::mutex> g(server_.mu_);
      ++server_.active_;
    }
    ~connection() {
      std::lock_guard<std::mutex> g(server_.mu_);
      --server_.active_;
      // Wakes Shutdown, which waits for active_ to reach zero.
      server_.cv_.notify_all();
    }
    void Run() {
      parser_.header_limit(kRequestCap);
      parser_.body_limit(kRequestCap);
      // One deadline covers the whole read, header and body, so a client that trickles bytes can't
      // extend it.
      stream_.expires_after(kHeaderWait);
      http::async_read(stream_, buf_, parser_,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->Answer(ec); });
    }

   private:
    void Answer(beast::error_code ec) {
      // A timeout, an oversized request or a broken one gets no answer. Returning drops the last
      // reference and with it the connection.
      if (ec) return;
      const auto& req = parser_.get();
      // Runs on the loop's only thread, so a slow handler would hold up every other connection.
      const page p = server_.handler_(std::string(req.method_string()), std::string(req.target()));
      res_.version(11);
      res_.result(static_cast<unsigned>(p.status));
      res_.set(http::field::content_type, p.contentType);
      res_.set(http::field::cache_control, "no-store");
      // The page's own URL carries the code and the state in its query; this keeps the browser
      // from passing it on as a referrer.
      res_.set("Referrer-Policy", "no-referrer");
      res_.keep_alive(false);
      res_.body() = p.body;
      // Derives Content-Length from the body, so it has to come after the body is set.
      res_.prepare_payload();
      stream_.expires_after(kHeaderWait);
      // The write is asynchronous and refers to res_ until it completes, which is why the response
      // is a member and not a local.
      http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      });
    }
    redirectServer& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> res_;
  };

  // Keeps one accept outstanding and re-arms after each connection has started. The pending accept
  // is also what keeps run() from returning between requests.
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed by Shutdown
      std::make_shared<connection>(*this, std::move(socket))->Run();
      Accept();
    });
  }

  // The wait state outlives the loop: a connection dropped when the loop is
  // destroyed still counts itself out.
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, and counts connection objects, including those still reading their request.
  int active_ = 0;
  pageFunc handler_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it; it is then also destroyed first.
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::thread thread_;
};

// The first of several equal names wins. A missing value and an empty one both return "", and
// present tells them apart; it is only ever set to true, so the caller must start it as false.
std::string FirstValue(const harnessconfig::QueryPairs& q, std::string_view name, bool* present = nullptr) {
  for (const auto& [k, v] : q)
    if (k == name) {
      if (present != nullptr) *present = true;
      return v;
    }
  return "";
}

// The result a redirect carries, judged against the issuer.
callbackResult JudgeRedirect(const harnessconfig::QueryPairs& q, const std::string& issuer) {
  bool hasIss = false;
  const std::string iss = FirstValue(q, "iss", &hasIss);
  // Judged before the error and the code, so nothing else in an answer from another issuer is
  // used. A redirect without iss is accepted, while one with an empty iss is compared like any
  // other and fails.
  if (hasIss && iss != issuer)
    return {"", Error::New(fmt::format("vendra link: the approval came from {}, not {}",
                                       strutil::Quote(Printable(iss, kTextCap)), strutil::Quote(issuer)))};
  const std::string error = FirstValue(q, "error");
  // The user's refusal gets a plain text of its own; other error codes are quoted with their
  // description, both cut to their caps.
  if (error == "access_denied") return {"", Error::New("vendra link: the link was declined on " + AccountHost())};
  if (!error.empty())
    return {"", Error::New(fmt::format("vendra link: the authorization server answered {}: {}",
                                       Printable(error, kCodeCap),
                                       Printable(FirstValue(q, "error_description"), kTextCap)))};
  const std::string code = FirstValue(q, "code");
  if (!ValidToken(code)) return {"", Error::New("vendra link: the approval carried no authorization code")};
  return {code, {}};
}

// The handler of the redirect server of one Link.
pageFunc CallbackHandler(std::string state, std::string issuer, std::shared_ptr<resultSlot> slot) {
  // The closure owns its strings and shares the slot. In Link the local slot is destroyed before
  // the server, so a late request can still run the handler, and its own reference keeps the slot
  // alive.
  return [state = std::move(state), issuer = std::move(issuer), slot](const std::string& method,
                                                                      const std::string& target) -> page {
    const size_t mark = target.find('?');
    // "/callback?code=a&state=b" splits into "/callback" and "code=a&state=b". Without a question
    // mark, mark is npos and the path is the whole target.
    const std::string path = target.substr(0, mark);
    const std::string raw = mark == std::string::npos ? "" : target.substr(mark + 1);
    if (path != "/callback" || method != "GET") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
    const harnessconfig::QueryPairs q = harnessconfig::QueryValues(raw);
    // A wrong state is answered but not delivered, so a stray or forged request can't end the wait
    // of the running Link.
    if (FirstValue(q, "state") != state)
      return HtmlPage(400, "This sign-in link does not belong to the running `zv skills link`. Start it again.");
    callbackResult r = JudgeRedirect(q, issuer);
    // Copied out first, because Deliver takes r by move and the page below still needs the error.
    const Error err = r.err;
    if (!slot->Deliver(std::move(r))) return HtmlPage(409, "This sign-in was already handled. You can close this tab.");
    if (err) {
      std::string text = err.Message();
      // 13 is the length of "vendra link: ", a prefix meant for the terminal and not for the page.
      if (strutil::HasPrefix(text, "vendra link: ")) text = text.substr(13);
      return HtmlPage(400, text);
    }
    return HtmlPage(200, "Vendra is linked to your " + AccountHost() +
                             " account. You can close this tab and return to Zolvane.");
  };
}

// Takes the caller's context, not the one with the timeout, so a cancellation by the caller is
// reported as such and only the remaining case as a timeout.
Error WaitFailure(const ctx::Context& caller, std::chrono::nanoseconds timeout) {
  if (Error e = caller.Err()) return e;
  return Error::New(fmt::format("vendra link: no approval arrived within {}; run `zv skills link` again",
                                timefmt::FormatDuration(timeout)));
}

}  // namespace

// True only when both the discovery and the revocation succeed; neither error is passed on. The
// endpoints are looked up afresh because the issuer comes from a stored record and may differ from
// the configured one.
bool Linker::RevokeBestEffort(const ctx::Context& ctx, const std::string& issuer, const std::string& clientId,
                              const std::string& refreshToken) const {
  Result<metadata> md = Discover(ctx, cfg_.HTTP, issuer);
  return md.ok() && !Revoke(ctx, cfg_.HTTP, *md, clientId, refreshToken);
}

// Gets an approval through the browser, exchanges its code for tokens, and only then takes the
// lock and replaces what is stored. A failure before that point leaves an existing link as it was.
Result<LinkStatus> Linker::Link(const ctx::Context& ctx, const LinkOptions& options) {
  ZV_ASSIGN_OR_RETURN(std::string issuer, ResolveIssuer(cfg_.Issuer));
  if (!cfg_.Vault) return Error::New("vendra link: no secrets store is configured");
  ZV_ASSIGN_OR_RETURN(metadata md, Discover(ctx, cfg_.HTTP, issuer));
  // The verifier stays in this process until the token request; the browser sees only its S256
  // challenge. A code caught on the way is of no use without it.
  const std::string verifier = RandomString(32);
  const std::string state = RandomString(24);
  redirectServer server;
  ZV_TRY_STATUS(server.Listen());
  // The token request below must repeat this URI exactly, so both use the same string.
  const std::string redirectURI = fmt::format("http://127.0.0.1:{}/callback", server.Port());
  const std::string client = ClientId(issuer);
  const std::string scope = options.Scope.empty() ? std::string(kDefaultLinkScope) : options.Scope;
  const std::string authURL = md.authorizationEndpoint + "?" +
                              FormEncode({{"response_type", "code"},
                                          {"client_id", client},
                                          {"redirect_uri", redirectURI},
                                          {"scope", scope},
                                          {"resource", RegistryResource()},
                                          {"code_challenge", ChallengeS256(verifier)},
                                          {"code_challenge_method", "S256"},
                                          {"state", state}});
  // Zero and negative timeouts both select the default.
  const std::chrono::nanoseconds timeout =
      options.Timeout.count() > 0 ? options.Timeout : std::chrono::nanoseconds(kDefaultLinkTimeout);
  // Limits only the wait for the browser. The token exchange and the writes use the caller's ctx.
  ctx::Cancellable waiting = ctx::WithTimeout(ctx, timeout);
  struct End {
    ctx::Cancellable& c;
    ~End() { c.cancel(); }
  } end{waiting};
  auto slot = std::make_shared<resultSlot>();
  // Must precede OpenURL, so that the redirect of a browser already signed in finds the server
  // answering.
  server.Serve(CallbackHandler(state, issuer, slot));
  if (options.OpenURL) options.OpenURL(authURL);
  std::optional<callbackResult> result = slot->Wait(waiting.ctx);
  if (!result) return WaitFailure(ctx, timeout);
  if (result->err) return result->err;

  Result<tokenResponse> t = TokenRequest(ctx, cfg_.HTTP, md.tokenEndpoint,
                                         {{"grant_type", "authorization_code"},
                                          {"code", result->code},
                                          {"redirect_uri", redirectURI},
                                          {"client_id", client},
                                          {"code_verifier", verifier},
                                          {"resource", RegistryResource()}});
  if (!t.ok()) return Errorf("vendra link: exchange the authorization code: {}", t.error());
  // Checked before anything is stored, so an answer that can't sustain a link doesn't replace a
  // working one.
  if (t->refreshToken.empty())
    return Error::New(
        "vendra link: the authorization server issued no refresh token; the link would end within a minute");
  Result<accessClaims> claims = ReadClaims(t->accessToken, issuer);
  if (!claims.ok()) return Errorf("vendra link: {}", claims.error());
  // Taken before the lock, so time spent waiting for it doesn't push the computed expiry later: at
  // second 1000 with expiresIn 60 the token expires at 1060.
  const SystemTime now = cfg_.Now();

  // Taken only now, so the wait for the user doesn't keep the lock held.
  ZV_ASSIGN_OR_RETURN(lockhome::Lock held, lock(ctx));
  // Read before the writes below replace them. A failed read isn't fatal; it only means the old
  // token won't be revoked.
  Result<std::optional<credential>> oldCred = ReadCredential(ctx);
  Result<std::optional<record>> oldRec = ReadRecord();
  credential cred;
  cred.refreshToken = t->refreshToken;
  cred.accessToken = t->accessToken;
  cred.accessExpires = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + t->expiresIn;
  ZV_TRY_STATUS(WriteCredential(ctx, cred));
  record rec;
  rec.state = std::string(kLinkLinked);
  rec.issuer = issuer;
  rec.clientId = client;
  rec.resource = RegistryResource();
  rec.subject = claims->sub;
  // An empty scope in the answer stands for the one requested, so that is what gets recorded.
  rec.scope = t->scope.empty() ? scope : t->scope;
  rec.linkedAt = timefmt::FormatRFC3339NanoUTC(now);
  ZV_TRY_STATUS(WriteLinkRecord(rec));
  {
    std::lock_guard<std::mutex> g(mu_);
    cache_ = cred;
    unsaved_.reset();
  }
  // Runs after the new link is saved, and only when the tokens differ: revoking an unchanged token
  // would end the link just made. The outcome is ignored.
  if (oldCred.ok() && *oldCred && !(*oldCred)->refreshToken.empty() && (*oldCred)->refreshToken != cred.refreshToken &&
      oldRec.ok() && *oldRec)
    (void)RevokeBestEffort(ctx, (*oldRec)->issuer, (*oldRec)->clientId, (*oldCred)->refreshToken);
  (void)held.Unlock();
  return CurrentStatus();
}

// Local removal comes first and revocation last, so an unreachable server can't keep the link in
// place. The credential and the record are read before they are deleted, because the revocation
// needs both.
Result<UnlinkResult> Linker::Unlink(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(lockhome::Lock held, lock(ctx));
  Result<std::optional<record>> rec = ReadRecord();
  std::optional<credential> cred;
  if (cfg_.Vault) {
    if (Result<std::optional<credential>> c = ReadCredential(ctx); c.ok()) cred = *c;
    // A secret that is already gone counts as removed, so unlinking can be repeated. Any other
    // failure stops before the record is touched.
    if (Error err = cfg_.Vault->Delete(ctx, std::string(kLinkSecret));
        err && !errors::Is(err, secrets::ErrRefNotFound()))
      return Errorf("vendra link: remove {} from the secrets store: {}", kLinkSecret, err);
  }
  ZV_TRY_STATUS(RemoveRecord());
  {
    std::lock_guard<std::mutex> g(mu_);
    cache_.reset();
    unsaved_.reset();
  }
  UnlinkResult out;
  // An unreadable record counts as something removed, as does a credential without a record. Only
  // when the record read cleanly as absent and no credential was found is this false.
  out.Removed = !rec.ok() || *rec || cred;
  // The token comes from the credential, the issuer and client id from the record; lacking either,
  // Revoked keeps its initial value.
  if (cred && !cred->refreshToken.empty() && rec.ok() && *rec)
    out.Revoked = RevokeBestEffort(ctx, (*rec)->issuer, (*rec)->clientId, cred->refreshToken);
  (void)held.Unlock();
  return out;
}

// ---- the browser ----

Error OpenWith(const std::string& program, std::vector<std::string> args) {
  procx::RunSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  // The browser may outlive the opener and share its process group: no
  // time limit may kill it.
  spec.timeout = procx::kNoTimeout;
  spec.output_cap = 4096;
  Result<procx::Child> child = procx::Start(ctx::Context::Background(), spec);
  if (!child.ok()) return child.error();
  // Someone has to wait for the child so that it is reaped. A detached thread does so, which lets
  // the caller go on while the opener runs.
  std::thread([c = std::make_shared<procx::Child>(std::move(*child))] { (void)c->Wait(); }).detach();
  return {};
}

Error OpenBrowser(const std::string& url) {
#if defined(_WIN32)
  // The full path avoids a search for rundll32.exe; the fallback applies when the variable is
  // missing or empty.
  std::string root = env::Get("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  return OpenWith(root + "\\System32\\rundll32.exe", {"url.dll,FileProtocolHandler", url});
#elif defined(__APPLE__)
  return OpenWith("/usr/bin/open", {url});
#else
  return OpenWith("xdg-open", {url});
#endif
}

}  // namespace zv::vendrasource
