// One admitted connection: the head, the target check, resolution and the
// dial, the success line and the relay, each on this handler's own Asio
// loop. The loop runs one phase at a time; resolution and dialling block
// this thread only, bounded by the dial time-out and the proxy's life.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <optional>

#include "platform/egress/internal.h"

namespace zv::egress {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Stream = asio::generic::stream_protocol;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

// Each direction of a tunnel has one buffer of this size, which is also the most that a single
// read can charge to the budget.
constexpr size_t kPumpBuffer = 32768;
constexpr auto kRefusalWriteLimit = std::chrono::seconds(1);

// A socket of the loop over a descriptor it now owns.
std::optional<Stream::socket> Adopt(asio::io_context& io, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asio must be told the socket's family, which for a bare descriptor only the kernel knows. The
  // descriptor belongs to this function from the call on: it is closed on each failure, so callers
  // must not close it again.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  int protocol = ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP;
  Stream::socket s(io);
  error_code ec;
  s.assign(Stream(ss.ss_family, protocol), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return s;
}

// "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped address is written as
// the IPv4 address it carries.
std::string DialAddress(const asio::ip::address& a, const std::string& port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + ":" + port;
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

class Tunnel;

// Run goes through its phases on one thread and starts the loop anew for each. ProxyClosed comes
// from another thread and therefore touches no socket: it sets a flag and posts the real work to
// the loop.
class HandlerImpl final : public Handler {
 public:
  HandlerImpl(std::shared_ptr<ProxyState> state, int fd)
      : state_(std::move(state)), client_fd_(fd) {}

  void Run() override;
  void ProxyClosed() override {
    // The flag is set before the post because the loop may be idle between two phases, or busy in
    // a blocking lookup. ReadHead, WriteAll and Relay check the flag themselves, and a call posted
    // after their check runs inside their loop.
    closing_ = true;
    asio::post(io_, [this] { OnProxyClosed(); });
  }

 private:
  void OnProxyClosed();
  void ReadHead(boost::beast::flat_buffer* buf, std::string* target, std::string* code);
  void Connect(const std::string& target, Entry* e, std::string* code);
  bool WriteAll(std::string_view data, std::chrono::nanoseconds limit);
  void Relay(boost::beast::flat_buffer* buf, Entry* e);
  void Finish(Entry e);
  void RunLoop() {
    // run() returns once no work is left and leaves the loop stopped; without restart() the next
    // phase would return at once with nothing done. Each phase must therefore let all its timers
    // and reads finish or cancel them.
    io_.restart();
    io_.run();
  }

  std::shared_ptr<ProxyState> state_;
  int client_fd_;
  // Declared before the sockets, so it is destroyed after them.
  asio::io_context io_;
  std::atomic<bool> closing_{false};
  std::optional<Stream::socket> client_;
  std::optional<Stream::socket> upstream_;
  // Set only while Relay runs, where it points to a local object; OnProxyClosed uses it to choose
  // between stopping the tunnel and closing the client.
  Tunnel* tunnel_ = nullptr;
};

// Both directions of one relayed connection, on the handler's loop. A stop
// closes both sockets at once, which ends both pumps; the first reason
// given is the tunnel's outcome.
class Tunnel {
 public:
  Tunnel(asio::io_context& io, ProxyState& state, Stream::socket& client, Stream::socket& upstream)
      : state_(state),
        client_(client),
        upstream_(upstream),
        ticker_(io),
        limit_(io),
        last_(SteadyClock::now()) {}

  void Start(std::string early) {
    early_ = std::move(early);
    up_ = {&client_, &upstream_, &state_.up, 0, std::vector<char>(kPumpBuffer)};
    down_ = {&upstream_, &client_, &state_.down, 0, std::vector<char>(kPumpBuffer)};
    SendEarly();
    // This read is started even if SendEarly has just stopped the tunnel: it then fails on the
    // closed socket, and its PumpDone is the second one that ends the relay.
    Read(&down_);
    Tick();
    limit_.expires_after(state_.opts.MaxDuration);
    limit_.async_wait([this](error_code ec) {
      if (!ec) Stop(kTimeLimit);
    });
  }

  void Stop(const char* reason) {
    // A reason is still recorded after a stop that gave none, but a reason once set is not
    // replaced. With none at all the outcome is "connected".
    if (reason != nullptr && reason_.empty()) reason_ = reason;
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  std::string Outcome() const { return reason_.empty() ? kConnected : reason_; }
  int64_t BytesUp() const { return up_.count; }
  int64_t BytesDown() const { return down_.count; }

 private:
  struct Direction {
    Stream::socket* from = nullptr;
    Stream::socket* to = nullptr;
    std::atomic<int64_t>* budget = nullptr;
    int64_t count = 0;
    std::vector<char> buf;
  };

  // Takes n bytes from the proxy's budget for the direction; false when
  // that overdraws it, and then the chunk is neither written nor counted.
  static bool Draw(std::atomic<int64_t>* budget, size_t n) {
    int64_t len = static_cast<int64_t>(n);
    // fetch_sub returns the value before the subtraction, so tunnels on different threads cannot
    // both spend the same bytes. With 100 left, a draw of 60 leaves 40 and passes; another 60
    // leaves -20 and fails. The overdraft is not given back, so later chunks in that direction
    // fail for every tunnel.
    return budget->fetch_sub(len) - len >= 0;
  }

  // Bytes the client sent behind its head go upstream first.
  void SendEarly() {
    if (early_.empty()) {
      Read(&up_);
      return;
    }
    last_ = SteadyClock::now();
    if (!Draw(up_.budget, early_.size())) {
      Stop(kByteLimit);
      PumpDone();
      return;
    }
    asio::async_write(upstream_, asio::buffer(early_), [this](error_code ec, size_t n) {
      if (ec) {
        Stop(nullptr);
        PumpDone();
        return;
      }
      up_.count += static_cast<int64_t>(n);
      Read(&up_);
    });
  }

  void Read(Direction* d) {
    d->from->async_read_some(asio::buffer(d->buf), [this, d](error_code ec, size_t n) {
      // Data goes first; an error or end of stream shows up again on the next read.
      if (n > 0) {
        OnData(d, n);
        return;
      }
      if (ec == asio::error::eof) {
        error_code sc;
        // The end of one direction is passed on as a half-close only, so the other direction keeps
        // running: a client may finish sending and still receive the whole answer.
        d->to->shutdown(asio::socket_base::shutdown_send, sc);
        if (sc) Stop(nullptr);
      } else {
        Stop(nullptr);
      }
      PumpDone();
    });
  }

  void OnData(Direction* d, size_t n) {
    last_ = SteadyClock::now();
    if (!Draw(d->budget, n)) {
      Stop(kByteLimit);
      PumpDone();
      return;
    }
    // The next read starts only when this write is complete. That keeps the shared buffer from
    // being overwritten and makes a fast sender wait for a slow receiver.
    asio::async_write(*d->to, asio::buffer(d->buf.data(), n), [this, d](error_code ec, size_t m) {
      if (ec) {
        Stop(nullptr);
        PumpDone();
        return;
      }
      d->count += static_cast<int64_t>(m);
      Read(d);
    });
  }

  void PumpDone() {
    // Each pump ends in exactly one PumpDone, whichever way it fails. The last one cancels both
    // timers, which would otherwise keep the loop from running out of work.
    if (--pumps_ > 0) return;
    finished_ = true;
    ticker_.cancel();
    limit_.cancel();
    Stop(nullptr);
  }

  void Tick() {
    auto idle = state_.opts.IdleTimeout;
    // With the default of 60 s the check runs every 15 s, so a silent tunnel ends after roughly 60
    // to 75 s.
    auto period = idle.count() > 0 ? idle / 4 : std::chrono::nanoseconds(std::chrono::milliseconds(1));
    ticker_.expires_after(period);
    ticker_.async_wait([this, idle](error_code ec) {
      // cancel() cannot recall a timer handler that is already queued with success; the flag keeps
      // such a handler from arming the timer again after the relay has ended.
      if (ec || finished_) return;
      if (SteadyClock::now() - last_ > idle) Stop(kIdleTimeout);
      Tick();
    });
  }

  ProxyState& state_;
  Stream::socket& client_;
  Stream::socket& upstream_;
  asio::steady_timer ticker_;
  asio::steady_timer limit_;
  SteadyClock::time_point last_;
  std::string early_;
  Direction up_;
  Direction down_;
  int pumps_ = 2;
  bool finished_ = false;
  bool closed_ = false;
  std::string reason_;
};

void HandlerImpl::OnProxyClosed() {
  if (tunnel_ != nullptr) {
    tunnel_->Stop(kClosed);
    return;
  }
  error_code ignored;
  if (client_) client_->close(ignored);
}

void HandlerImpl::Run() {
  const auto start = SteadyClock::now();
  Entry e;
  client_ = Adopt(io_, client_fd_);
  if (!client_) {
    e.Outcome = kBadRequest;
    Finish(std::move(e));
    return;
  }
  boost::beast::flat_buffer buf(kHeadLimit);
  std::string target, code;
  ReadHead(&buf, &target, &code);
  DescribeTarget(*state_, target, &e);
  // From here an empty code means success so far; the first step to set one decides both the
  // logged outcome and the refusal sent.
  if (code.empty()) Connect(target, &e, &code);
  if (!code.empty()) {
    e.Outcome = code;
    WriteAll(RefusalBytes(code), kRefusalWriteLimit);
  } else if (!WriteAll("HTTP/1.1 200 Connection Established\r\n\r\n",
                       state_->opts.HeaderTimeout)) {
    e.Outcome = kClosed;
  } else {
    Relay(&buf, &e);
  }
  error_code ignored;
  client_->close(ignored);
  if (upstream_) upstream_->close(ignored);
  e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
                     .count();
  Finish(std::move(e));
}

void HandlerImpl::ReadHead(boost::beast::flat_buffer* buf, std::string* target,
                           std::string* code) {
  http::request_parser<http::empty_body> parser;
  ConfigureHeadParser(&parser);
  asio::steady_timer timer(io_);
  bool timed_out = false;
  // Starts as an error, so a read skipped because the proxy is closing counts as failed.
  error_code read_ec = asio::error::operation_aborted;
  if (!closing_) {
    timer.expires_after(state_->opts.HeaderTimeout);
    timer.async_wait([&](error_code ec) {
      if (ec) return;
      timed_out = true;
      error_code ignored;
      client_->cancel(ignored);  // the read ends; the refusal still goes out
    });
    // The handlers hold references to locals of this method. That works because RunLoop returns
    // only after both have run: whichever finishes first cancels the other.
    http::async_read_header(*client_, *buf, parser, [&](error_code ec, size_t) {
      read_ec = ec;
      timer.cancel();
    });
    RunLoop();
  }
  if (read_ec) {
    *code = timed_out ? kHeaderTimeout : kBadRequest;
    return;
  }
  ConnectRequest req = CheckConnect(parser);
  *target = req.target;
  *code = req.code;
  if (code->empty() && state_->allowed.count(*target) == 0) *code = kHostNotAllowed;
}

void HandlerImpl::Connect(const std::string& target, Entry* e, std::string* code) {
  std::string host, port;
  SplitHostPort(target, &host, &port);
  // Derived from the proxy's life, so Close ends a lookup or dial that observes its context. One
  // time-out covers the lookup and all dials together.
  ctx::Cancellable dial = ctx::WithTimeout(state_->life.ctx, state_->opts.DialTimeout);
  struct CancelOnExit {
    ctx::Cancellable& c;
    ~CancelOnExit() { c.cancel(); }
  } cancel_on_exit{dial};
  // The trailing dot marks the name as complete, which keeps the system resolver from trying its
  // search domains.
  auto answers = state_->opts.Resolver->LookupNetIP(dial.ctx, "ip", host + ".");
  if (!answers.ok() || answers->empty()) {
    *code = kResolveFailed;
    return;
  }
  std::vector<asio::ip::address> addrs;
  for (const std::string& text : *answers) {
    error_code ec;
    asio::ip::address a = asio::ip::make_address(text, ec);
    // All answers are judged before the first dial: one public and one private answer refuse the
    // connection, whatever their order.
    if (ec || !Public(text)) {
      *code = kAddressRefused;
      e->Address = ec ? text : a.to_string();
      return;
    }
    addrs.push_back(a);
  }
  for (const asio::ip::address& a : addrs) {
    // The dial gets the address just checked, not the name, so no second lookup can give a
    // different answer.
    std::string address = DialAddress(a, port);
    auto fd = state_->opts.Dial(dial.ctx, "tcp", address);
    if (!fd.ok()) continue;
    upstream_ = Adopt(io_, *fd);
    // Adopt has already closed the descriptor here; the next address gets its turn.
    if (!upstream_) continue;
    e->Address = address;
    return;
  }
  *code = kDialFailed;
}

// Writes to the client within limit; once the proxy is closing, the client
// connection counts as closed and nothing more is written to it.
bool HandlerImpl::WriteAll(std::string_view data, std::chrono::nanoseconds limit) {
  if (closing_) return false;
  asio::steady_timer timer(io_);
  error_code write_ec = asio::error::operation_aborted;
  timer.expires_after(limit);
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    error_code ignored;
    client_->close(ignored);
  });
  asio::async_write(*client_, asio::buffer(data.data(), data.size()),
                    [&](error_code ec, size_t) {
                      write_ec = ec;
                      timer.cancel();
                    });
  RunLoop();
  return !write_ec;
}

void HandlerImpl::Relay(boost::beast::flat_buffer* buf, Entry* e) {
  // The buffer may hold bytes read beyond the head, which the parser has left in place; they would
  // be lost to the upstream if not passed on.
  auto held = buf->data();
  std::string early(static_cast<const char*>(held.data()), held.size());
  Tunnel tunnel(io_, *state_, *client_, *upstream_);
  tunnel_ = &tunnel;
  tunnel.Start(std::move(early));
  if (closing_) tunnel.Stop(kClosed);
  RunLoop();
  tunnel_ = nullptr;
  e->Outcome = tunnel.Outcome();
  e->BytesUp = tunnel.BytesUp();
  e->BytesDown = tunnel.BytesDown();
}

// Logs the entry and frees the slot, then drains what Close may have
// posted before this handler left the registry, then counts it done.
void HandlerImpl::Finish(Entry e) {
  std::shared_ptr<Handler> self;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->log.Entries.push_back(std::move(e));
    --state_->running;
    // ProxyClosed is called under the same mutex and only for registered handlers, so once this
    // one is erased no further call can be posted. The copy in self keeps the object alive while
    // the loop below runs what was posted before.
    for (const auto& h : state_->handlers) {
      if (h.get() == this) {
        self = h;
        break;
      }
    }
    if (self) state_->handlers.erase(self);
  }
  RunLoop();
  std::lock_guard<std::mutex> lock(state_->mu);
  // Counted down last, since Close takes zero to mean that no handler has work left. The slot
  // itself was freed earlier, with running.
  --state_->waiting;
  state_->handlers_done.notify_all();
}

}  // namespace

std::shared_ptr<Handler> Handler::Make(std::shared_ptr<ProxyState> state, int client_fd) {
  return std::make_shared<HandlerImpl>(std::move(state), client_fd);
}

std::string RefusalBytes(std::string_view code) {
  int status = 403;
  const char* reason = "Forbidden";
  if (code == kBadRequest || code == kHeaderTimeout) {
    status = 400;
    reason = "Bad Request";
  } else if (code == kResolveFailed || code == kDialFailed) {
    status = 502;
    reason = "Bad Gateway";
  }
  // The length includes the newline after the code: "egress.dial_failed" has 18 characters and
  // gives 502 with Content-Length 19.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}\n",
      status, reason, code.size() + 1, code);
}

}  // namespace zv::egress
