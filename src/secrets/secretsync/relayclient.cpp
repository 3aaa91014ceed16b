/*
 * Keeps one outbound WebSocket to the service open and reconnects when it drops. RunRelay
 * completes the configuration and loops over RunSession, which obtains a token and proof, dials,
 * and hands the upgraded connection to Serve. Serve sends the hello, reads frames on the calling
 * thread and passes calls to a dispatcher, while helper threads ping, renew the token and watch
 * for cancellation. Socket operations run on a separate io thread through RelayConn, and callers
 * block until they complete. The outcome travels back as a SessionEnd, from which RunRelay chooses
 * between stopping and backing off.
 */
#include "secrets/secretsync/relayclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/errors/error.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/envelope.h"
#include "secrets/zvv1/proof.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/origin.h"

namespace zv::secretsync {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::string RelayStatus::String() const {
  return State == "stopped" ? State + "(" + Reason + ")" : State;
}

std::chrono::nanoseconds RelayBackoff(int attempt, std::chrono::nanoseconds min,
                                      std::chrono::nanoseconds max) {
  // The attempt limit keeps the shift from overflowing; later attempts use max directly. With 1 s
  // and 60 s, attempt 0 waits 0.5 to 1 s, attempt 3 waits 4 to 8 s, and attempt 6 (64 s, cut to 60
  // s) waits 30 to 60 s.
  std::chrono::nanoseconds d = max;
  if (attempt < 30) d = std::min(max, min * (int64_t{1} << attempt));
  const int64_t h = d.count() / 2;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::nanoseconds(h + std::uniform_int_distribution<int64_t>(0, h)(rng));
}

std::chrono::seconds TokenLifetime(std::string_view token) {
  const std::chrono::seconds cap = 10min;
  // Exactly two dots are accepted, and the payload is the part between them. A token that cannot
  // be read this way counts as living the full 10 minutes. With iat 1000 and exp 1300 the result
  // is 300 s; with exp 4600 it is cut to 600 s.
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return cap;
  auto payload = zvv1::B64Decode(token.substr(a + 1, b - a - 1));
  if (!payload.ok()) return cap;
  auto doc = zvv1::ParseJSON(*payload);
  if (!doc.ok() || !doc->is_object()) return cap;
  const zvv1::Value* iat = doc->Find("iat");
  const zvv1::Value* exp = doc->Find("exp");
  if (iat == nullptr || exp == nullptr || !iat->is_int() || !exp->is_int()) return cap;
  if (iat->as_int() >= exp->as_int()) return cap;
  return std::min(cap, std::chrono::seconds(exp->as_int() - iat->as_int()));
}

namespace {

// Token and Invalidate must be given the same scope, or a refused token would not be the one
// dropped.
constexpr std::string_view kScope = "vault:write";

// The client of one run: the completed configuration and what follows
// from it.
struct RelayRun {
  RelayConfig cfg;
  std::string url, host, port, htu, signPub;
  bool tls = false;
  std::optional<RelayStatus> last;
  // Belongs to the whole run, not to a session, so a refusal already reported is not reported
  // again after a reconnect.
  std::unique_ptr<RelayRefusals> refusals;  // NOLINT(readability-identifier-naming)

  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Now().time_since_epoch()).count();
  }
  // Repeated equal states are swallowed: ten failed dials in a row give one "reconnecting".
  void report(const RelayStatus& s) {
    if (last && *last == s) return;
    last = s;
    if (cfg.OnStatus) cfg.OnStatus(s);
  }
  // A proof is built for one particular token, at the current time and with a new random id, so
  // each new token needs its own.
  Result<std::string> proof(const std::string& token) {
    return zvv1::BuildProof("GET", htu, NowMs(), token, "", cfg.SignSeed, zvv1::RandomID());
  }
};

// Fills in defaults, rejects an unusable configuration and derives the connection's addresses. An
// error here ends RunRelay before any dialling. Tokens, Handler, Values and Audit are required
// because later code uses them unchecked; OnStatus and OnRefusal may be empty.
Error NewClient(RelayRun& run) {
  RelayConfig& c = run.cfg;
  if (!c.Now) c.Now = [] { return std::chrono::system_clock::now(); };
  auto orDefault = [](std::chrono::milliseconds& v, std::chrono::milliseconds d) {
    if (v <= 0ms) v = d;
  };
  orDefault(c.backoffMin, 1s);
  orDefault(c.backoffMax, 60s);
  orDefault(c.reauthLead, 60s);
  orDefault(c.reauthGap, 5s);
  orDefault(c.pingEvery, 30s);
  if (c.Tokens == nullptr || c.Handler == nullptr || !c.Values || !c.Audit || c.DeviceID.empty() ||
      c.VaultID.empty()) {
    return Error::New("relay: incomplete config");
  }
  ZV_ASSIGN_OR_RETURN(std::string origin, zvvhttp::ParseOrigin(c.Origin));
  std::string rest;
  if (origin.rfind("https://", 0) == 0) {
    run.tls = true;
    rest = origin.substr(8);
    run.url = "wss://" + rest + "/v1/relay";
  } else if (origin.rfind("http://", 0) == 0) {
    rest = origin.substr(7);
    run.url = "ws://" + rest + "/v1/relay";
  } else {
    return Error::New("relay: origin is not http(s)");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest.front() == '[';
  // The last colon separates the port unless it lies inside the brackets of an IPv6 literal.
  // "example.com:8443" gives port 8443, while a bracketed literal with nothing after the bracket
  // falls through to the scheme's default port.
  if (colon != std::string::npos && (!bracketed || rest.find(']') < colon)) {
    run.host = rest.substr(0, colon);
    run.port = rest.substr(colon + 1);
  } else {
    run.host = rest;
    run.port = run.tls ? "443" : "80";
  }
  if (bracketed) run.host = run.host.substr(1, run.host.size() - 2);
  // The proof names the token audience's URL, which need not be the origin being dialled.
  run.htu = c.Tokens->Audience() + "/v1/relay";
  ZV_ASSIGN_OR_RETURN(std::string pub, zvv1::SignPublicKey(c.SignSeed));
  run.signPub = zvv1::B64Encode(pub);
  return {};
}

// What one session ended with.
struct SessionEnd {
  bool ready = false;
  std::string stop;
  bool slowDown = false;
};

// One session's connection: every operation runs on the io thread, the
// callers wait for it with a deadline.
template <class WS>
class RelayConn {
 public:
  RelayConn(net::io_context& ioc, std::unique_ptr<WS> ws) : ioc_(ioc), ws_(std::move(ws)) {}

  // Runs op on the io thread; op calls done(ec) once. A wait past the
  // deadline closes the connection, which ends the operation.
  beast::error_code run(std::function<void(std::function<void(beast::error_code)>)> op,
                        std::chrono::steady_clock::time_point deadline,
                        const std::atomic<int64_t>* moving = nullptr) {
    // The wait goes on until the operation has completed, even after the deadline, so callers may
    // let op capture their locals by reference.
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto f = p->get_future();
    net::post(ioc_, [op, p] { op([p](beast::error_code ec) { p->set_value(ec); }); });
    while (f.wait_for(20ms) != std::future_status::ready) {
      auto dl = deadline;
      // A moving deadline replaces the fixed one and is read again every 20 ms, so a pong can
      // extend a read that is already pending.
      if (moving != nullptr) {
        dl = std::chrono::steady_clock::time_point(std::chrono::milliseconds(moving->load()));
      }
      if (std::chrono::steady_clock::now() > dl) {
        CloseNow();
        // Clearing both deadlines makes the close happen once; the loop then waits for the aborted
        // operation to deliver its error.
        deadline = std::chrono::steady_clock::time_point::max();
        moving = nullptr;
      }
    }
    return f.get();
  }
  // Writes under the connection's lock, with a 10-second deadline.
  beast::error_code write(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    return run(
        [this, text](auto done) {
          // async_write returns before the bytes are sent, so the completion handler holds the
          // buffer alive.
          auto keep = std::make_shared<std::string>(text);
          ws_->text(true);
          ws_->async_write(net::buffer(*keep),
                           [done, keep](beast::error_code ec, size_t) { done(ec); });
        },
        std::chrono::steady_clock::now() + 10s);
  }
  beast::error_code CloseWith(uint16_t code, const std::string& reason) {
    std::lock_guard<std::mutex> l(mu_);
    return run(
        [this, code, reason](auto done) {
          ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                           [done](beast::error_code ec) { done(ec); });
        },
        std::chrono::steady_clock::now() + 10s);
  }
  // Finishes once the ping is written, not when it is answered; the pong reaches Serve's control
  // callback.
  beast::error_code Ping() {
    std::lock_guard<std::mutex> l(mu_);
    return run([this](auto done) { ws_->async_ping({}, [done](beast::error_code ec) { done(ec); }); },
               std::chrono::steady_clock::now() + 10s);
  }
  // Drops the TCP connection without a closing handshake, which makes pending operations fail. It
  // is posted because the socket is used on the io thread, and it returns before the socket is
  // closed. It takes no lock, since run calls it while its caller holds mu_.
  void CloseNow() {
    net::post(ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
  }
  WS& Ws() { return *ws_; }

 private:
  net::io_context& ioc_;
  std::unique_ptr<WS> ws_;
  // Held by write, CloseWith and Ping for their whole wait, so one of them is outstanding at a
  // time. Reads do not take it and can stay pending meanwhile.
  std::mutex mu_;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Deadlines are kept as plain milliseconds so that they fit an atomic integer; RelayConn::run
// turns them back into a time point.
int64_t SteadyMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Shared by the keep-fresh thread, which replaces the token, and the read loop, which invalidates
// it on close code 4401. The count covers renewals up to windowEnd; windowEnd and last are
// wall-clock milliseconds, with 0 for none yet.
struct ReauthState {
  std::mutex mu;
  std::string token;
  int count = 0;
  int64_t windowEnd = 0;
  int64_t last = 0;
};

// Runs one session on an upgraded connection. It returns only after the call threads and helper
// threads are finished, since they refer to its locals and to conn.
template <class WS>
SessionEnd Serve(const ctx::Context& parent, RelayRun& run, net::io_context& ioc,
                 RelayConn<WS>& conn, const std::string& token) {
  SessionEnd end;
  const int64_t cap = run.cfg.MaxFrameBytes > 0 ? run.cfg.MaxFrameBytes : zvv1::kDefaultRelayFrameCap;
  conn.Ws().read_message_max(static_cast<size_t>(cap));
  // The first 15 s cover sending the hello and waiting for "ready". Afterwards each frame or pong
  // moves the deadline to two ping intervals ahead, 60 s by default.
  std::atomic<int64_t> readDeadline{SteadyMs(std::chrono::steady_clock::now() + 15s)};
  const auto pingWindow = 2 * run.cfg.pingEvery;
  std::atomic<bool> readyFlag{false};
  // A pong does not complete the pending read, so the deadline has to be moved here or a quiet
  // session would be cut off. The callback runs on the io thread, hence the atomic.
  conn.Ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      readDeadline = SteadyMs(std::chrono::steady_clock::now() + pingWindow);
    }
  });
  // hello
  zvv1::RelayFrame hello;
  hello.Type = "hello";
  hello.DeviceID = run.cfg.DeviceID;
  hello.Vaults = {run.cfg.VaultID};
  hello.Tools = run.cfg.Handler->Names();
  hello.TS = run.NowMs();
  auto signedHello = zvv1::SignHello(hello, run.cfg.SignSeed);
  if (!signedHello.ok()) return end;
  auto helloDoc = EncodeRelayFrame(cap, *signedHello);
  if (!helloDoc.ok() || conn.write(*helloDoc)) return end;

  // Cancelled when the read loop ends, which stops the helper threads and running calls even while
  // the caller's context is still live.
  ctx::Cancellable session = ctx::WithCancel(parent);
  RelayDispatchConfig dc;
  dc.vaultID = run.cfg.VaultID;
  dc.signSeed = run.cfg.SignSeed;
  dc.maxFrameBytes = cap;
  dc.handler = run.cfg.Handler;
  dc.values = run.cfg.Values;
  dc.audit = run.cfg.Audit;
  dc.refusals = run.refusals.get();
  dc.send = [&conn](const std::string& frame) -> Error {
    if (conn.write(frame)) return Error::New("relay: write failed");
    return {};
  };
  auto dispatcher = std::make_unique<RelayDispatcher>(dc);
  ReauthState rs;
  rs.token = token;
  std::mutex expMu;
  std::condition_variable expCv;
  // The latest announced expiry, in seconds, until the keep-fresh thread turns it into a timer;
  // guarded by expMu.
  std::optional<int64_t> expiry;
  std::vector<std::thread> tasks;

  // The watcher: the end of the caller's context closes the session.
  tasks.emplace_back([&] {
    while (!session.ctx.Done()) (void)session.ctx.SleepFor(50ms);
    // A polite close is sent only when the caller ended the relay. When the read loop ended by
    // itself, dropping the socket is enough.
    if (parent.Done()) (void)conn.CloseWith(websocket::close_code::normal, "");
    conn.CloseNow();
    expCv.notify_all();
  });
  // Swaps the token over the open connection. The state is stored only after the frame was
  // written, and rs.mu is not held during the fetch and the write. False makes the caller close
  // and reconnect.
  auto reauth = [&]() -> bool {
    const int64_t now = run.NowMs();
    std::string old;
    int count = 0;
    int64_t windowEnd = 0;
    {
      std::lock_guard<std::mutex> l(rs.mu);
      old = rs.token;
      count = rs.count;
      windowEnd = rs.windowEnd;
    }
    // Opens a new window, as long as the old token's lifetime, on the first renewal and whenever
    // the last window has passed. With a 5-minute token, a fourth renewal within those 5 minutes
    // is refused.
    if (now >= windowEnd) {
      windowEnd = now + std::chrono::duration_cast<std::chrono::milliseconds>(TokenLifetime(old)).count();
      count = 0;
    }
    if (count + 1 > 3) return false;
    run.cfg.Tokens->Invalidate(kScope, old);
    auto fresh = run.cfg.Tokens->Token(session.ctx, kScope);
    if (!fresh.ok()) return false;
    auto pf = run.proof(*fresh);
    if (!pf.ok()) return false;
    zvv1::RelayFrame f;
    f.Type = "reauth";
    f.Token = *fresh;
    f.Proof = *pf;
    auto doc = EncodeRelayFrame(cap, f);
    if (!doc.ok() || conn.write(*doc)) return false;
    std::lock_guard<std::mutex> l(rs.mu);
    rs.token = *fresh;
    rs.count = count + 1;
    rs.windowEnd = windowEnd;
    rs.last = now;
    return true;
  };
  // Called once, on the first "ready", so pings and renewals do not begin before the service has
  // accepted the hello.
  auto startServing = [&] {
    tasks.emplace_back([&] {  // keep-alive
      while (!session.ctx.SleepFor(run.cfg.pingEvery)) {
        // Closing the socket makes the pending read fail, and the read loop then winds the session
        // down.
        if (conn.Ping()) {
          conn.CloseNow();
          return;
        }
      }
    });
    tasks.emplace_back([&] {  // keep-fresh
      auto due = std::chrono::system_clock::time_point::max();
      std::unique_lock<std::mutex> l(expMu);
      // With no expiry pending the timer stands an hour ahead, and a renewal is made if it runs
      // out.
      auto timer = std::chrono::steady_clock::now() + 1h;
      while (!session.ctx.Done()) {
        if (expiry) {
          // With an expiry of 1000 s and a 60 s lead, renewal is due at 940000 ms. If the last one
          // was at 938000, the 5 s gap moves it to 943000, so tokens shorter than the lead do not
          // cause back-to-back renewals.
          int64_t target = *expiry * 1000 - run.cfg.reauthLead.count();
          int64_t last = 0;
          {
            std::lock_guard<std::mutex> rl(rs.mu);
            last = rs.last;
          }
          if (last > 0) target = std::max(target, last + run.cfg.reauthGap.count());
          const int64_t wait = std::max<int64_t>(0, target - run.NowMs());
          timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
          expiry.reset();
        }
        expCv.wait_until(l, std::min(timer, std::chrono::steady_clock::now() + 50ms));
        if (session.ctx.Done()) return;
        // An expiry that arrived during the wait is turned into a new timer before any renewal.
        if (std::chrono::steady_clock::now() < timer || expiry) continue;
        // The read loop needs expMu to store the next expiry and must not be blocked while the
        // renewal uses the network.
        l.unlock();
        const bool ok = reauth();
        l.lock();
        if (!ok) {
          l.unlock();
          (void)conn.CloseWith(websocket::close_code::normal, "reconnect");
          conn.CloseNow();
          return;
        }
        timer = std::chrono::steady_clock::now() + 1h;
      }
      (void)due;
    });
  };

  beast::flat_buffer buf;
  while (true) {
    beast::error_code ec = conn.run(
        [&](auto done) {
          conn.Ws().async_read(buf, [done](beast::error_code e, size_t) { done(e); });
        },
        std::chrono::steady_clock::time_point::max(), &readDeadline);
    if (ec) {
      if (ec == websocket::error::closed) {
        const uint16_t code = conn.Ws().reason().code;
        // Codes 4403 and 4409 end the relay for good. After 4401 the current token, possibly a
        // renewed one, is dropped so the next session asks for another. Other codes and broken
        // connections lead to a reconnect.
        if (code == 4401) {
          std::lock_guard<std::mutex> l(rs.mu);
          run.cfg.Tokens->Invalidate(kScope, rs.token);
        }
        if (code == 4403) end.stop = "forbidden";
        if (code == 4409) end.stop = "replaced";
        if (code == 4429) end.slowDown = true;
      }
      break;
    }
    if (readyFlag) readDeadline = SteadyMs(std::chrono::steady_clock::now() + pingWindow);
    const std::string data = beast::buffers_to_string(buf.data());
    // Reads append to the buffer, so the message is copied out and removed before the next one.
    buf.consume(buf.size());
    auto frame = zvv1::ParseRelayFrame(data, !conn.Ws().got_text(), cap);
    if (!frame.ok()) {
      (void)conn.CloseWith(4400, "bad frame");
      break;
    }
    if (frame->Type == "call") {
      if (!readyFlag) {
        (void)conn.CloseWith(4400, "call before ready");
        break;
      }
      dispatcher->Dispatch(session.ctx, *frame);
    } else if (frame->Type == "ready") {
      // Only the first "ready" starts serving; later ones just bring a new expiry.
      if (!readyFlag) {
        readyFlag = true;
        end.ready = true;
        readDeadline = SteadyMs(std::chrono::steady_clock::now() + pingWindow);
        run.report({"connected", ""});
        startServing();
      }
      std::lock_guard<std::mutex> l(expMu);
      expiry = frame->Exp;
      expCv.notify_all();
    } else {
      (void)conn.CloseWith(4400, "unexpected frame");
      break;
    }
  }
  // The order matters: cancelling stops new work, closing the socket frees blocked writes, and
  // only then can the waits for calls and helpers finish promptly.
  session.cancel();
  conn.CloseNow();
  dispatcher->Wait();
  expCv.notify_all();
  for (std::thread& t : tasks) t.join();
  (void)ioc;
  return end;
}

// Maps the HTTP answer to a refused upgrade in the same way as the close codes of an open session.
// Statuses not listed lead to a reconnect.
SessionEnd UpgradeRefused(RelayRun& run, int status, const std::string& token) {
  SessionEnd end;
  if (status == 401) run.cfg.Tokens->Invalidate(kScope, token);
  if (status == 403) end.stop = "forbidden";
  if (status == 404) end.stop = "remote_access_off";
  if (status == 429) end.slowDown = true;
  return end;
}

// Connects, does the TLS handshake if needed, upgrades and serves. A failure on the way returns
// the default end, so RunRelay retries.
template <class WS>
SessionEnd DialAndServe(const ctx::Context& ctx, RelayRun& run, const std::string& token,
                        const std::string& proof, net::ssl::context* tls) {
  net::io_context ioc;
  // Without the guard ioc.run would return as soon as no operation was pending, and later posts
  // would never run.
  auto guard = net::make_work_guard(ioc);
  std::unique_ptr<WS> ws;
  if constexpr (std::is_same_v<WS, TlsWS>) {
    ws = std::make_unique<WS>(ioc, *tls);
  } else {
    (void)tls;
    ws = std::make_unique<WS>(ioc);
  }
  RelayConn<WS> conn(ioc, std::move(ws));
  tcp::resolver resolver(ioc);
  // The io thread starts after, and is joined before, the connection and
  // resolver it runs handlers of are destroyed: a close posted at the end
  // must not run on a connection that is already gone.
  std::thread io([&] { ioc.run(); });
  struct StopIO {
    net::io_context& ioc;
    std::thread& t;
    decltype(guard)& g;
    ~StopIO() {
      g.reset();
      ioc.stop();
      t.join();
    }
  } stopper{ioc, io, guard};
  const auto handshakeBy = std::chrono::steady_clock::now() + 45s;
  beast::error_code ec;
  auto endpoints = resolver.resolve(run.host, run.port, ec);
  if (ec) return {};
  ec = conn.run(
      [&](auto done) {
        beast::get_lowest_layer(conn.Ws()).async_connect(
            endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
      },
      handshakeBy);
  if (ec) return {};
  if constexpr (std::is_same_v<WS, TlsWS>) {
    auto& stream = conn.Ws().next_layer();
    // Both settings must precede the handshake: the name tells the server which certificate to
    // present, and the callback checks that the certificate was issued for this host, beyond
    // having a valid chain.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), run.host.c_str())) return {};
    stream.set_verify_callback(net::ssl::host_name_verification(run.host));
    ec = conn.run([&](auto done) {
      stream.async_handshake(net::ssl::stream_base::client, [done](beast::error_code e) { done(e); });
    }, handshakeBy);
    if (ec) return {};
  }
  conn.Ws().set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
    req.set("ZVV-Device-Key", run.signPub);
    req.set("ZVV-Proof", proof);
  }));
  websocket::response_type res;
  ec = conn.run(
      [&](auto done) {
        conn.Ws().async_handshake(res, run.host + ":" + run.port, "/v1/relay",
                                  [done](beast::error_code e) { done(e); });
      },
      handshakeBy);
  if (ec) {
    // A refused upgrade comes with the service's HTTP answer.
    if (ec == websocket::error::upgrade_declined) return UpgradeRefused(run, res.result_int(), token);
    return {};
  }
  // The dialling steps do not watch the context, so a cancellation during them is noticed here,
  // before the hello.
  if (ctx.Done()) return {};
  return Serve(ctx, run, ioc, conn, token);
}

// Formerly `session`.
SessionEnd RunSession(const ctx::Context& ctx, RelayRun& run, net::ssl::context& tls) {
  auto token = run.cfg.Tokens->Token(ctx, kScope);
  if (!token.ok()) return {};
  auto proof = run.proof(*token);
  if (!proof.ok()) return {};
  if (run.tls) return DialAndServe<TlsWS>(ctx, run, *token, *proof, &tls);
  return DialAndServe<PlainWS>(ctx, run, *token, *proof, nullptr);
}

}  // namespace

RelayStatus RunRelay(const ctx::Context& ctx, RelayConfig cfg) {
  RelayRun run;
  run.cfg = std::move(cfg);
  run.refusals = std::make_unique<RelayRefusals>(run.cfg.OnRefusal);
  if (NewClient(run)) {
    RelayStatus s{"stopped", "invalid_config"};
    run.report(s);
    return s;
  }
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(net::ssl::verify_peer);
  int attempt = 0;
  while (!ctx.Done()) {
    SessionEnd end = RunSession(ctx, run, tls);
    if (!end.stop.empty()) {
      RelayStatus s{"stopped", end.stop};
      run.report(s);
      return s;
    }
    if (ctx.Done()) break;
    // The reset comes first so that it cannot undo a slow-down: a session that was ready and then
    // closed with 4429 continues at attempt 3, a wait of 4 to 8 s by default.
    if (end.ready) attempt = 0;
    if (end.slowDown) attempt = std::max(attempt, 3);
    run.report({"reconnecting", ""});
    if (ctx.SleepFor(RelayBackoff(attempt, run.cfg.backoffMin, run.cfg.backoffMax))) break;
    ++attempt;
  }
  // Reached only when the caller's context ended.
  RelayStatus s{"stopped", "interrupted"};
  run.report(s);
  return s;
}

}  // namespace zv::secretsync
