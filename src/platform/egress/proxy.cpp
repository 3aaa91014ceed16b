// The proxy's life: options and allowlist, serving listeners, admission,
// closing, and the log.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "base/timefmt/timefmt.h"
#include "platform/egress/internal.h"

namespace zv::egress {

namespace asio = boost::asio;
using Stream = asio::generic::stream_protocol;
using boost::system::error_code;

// One Serve call's loop and acceptor, shared with Close. Serve's thread alone uses the acceptor;
// Close stops the loop and then waits on stopped_cv until Serve has closed the descriptor. The
// mutex guards stopped and close_error.
struct Listener {
  asio::io_context io;
  asio::basic_socket_acceptor<Stream> acceptor{io};
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  Error close_error;
};

namespace {

constexpr auto kMinAcceptDelay = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);

void FillDefaults(Options* o) {
  using namespace std::chrono_literals;
  if (!o->Resolver) o->Resolver = SystemResolver();
  if (!o->Dial) o->Dial = DialTCP;
  if (o->MaxConnections <= 0) o->MaxConnections = 64;
  if (o->MaxConcurrent <= 0) o->MaxConcurrent = 16;
  if (o->MaxBytesUp <= 0) o->MaxBytesUp = 16 << 20;
  if (o->MaxBytesDown <= 0) o->MaxBytesDown = 64 << 20;
  if (o->HeaderTimeout.count() <= 0) o->HeaderTimeout = 10s;
  if (o->DialTimeout.count() <= 0) o->DialTimeout = 10s;
  if (o->IdleTimeout.count() <= 0) o->IdleTimeout = 60s;
  if (o->MaxDuration.count() <= 0) o->MaxDuration = 30min;
  if (o->CloseTimeout.count() <= 0) o->CloseTimeout = 5s;
}

// These errors mean that the descriptor itself is unusable, so trying again cannot help. Others,
// such as running out of descriptors, may pass and are retried.
bool ListenerGone(int err) { return err == EBADF || err == EINVAL || err == ENOTSOCK; }

// Takes a handler slot without waiting, or refuses the connection with no
// response at all.
void Admit(const std::shared_ptr<ProxyState>& state, int fd) {
  std::shared_ptr<Handler> h;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // Check and registration share one lock. Two listeners therefore cannot take the same last
    // slot, and a handler is either registered before Close walks the set or refused here.
    // accepted never goes down: with the defaults, connection 65 is refused even when no handler
    // is running.
    if (state->closed || state->accepted >= state->opts.MaxConnections ||
        state->running >= state->opts.MaxConcurrent) {
      ++state->log.Refused;
      ::close(fd);
      return;
    }
    ++state->running;
    ++state->accepted;
    ++state->waiting;
    h = Handler::Make(state, fd);
    state->handlers.insert(h);
  }
  // The thread is detached and holds its own reference, so a handler that outlasts Close's wait
  // still has a valid object and state.
  std::thread([h] { h->Run(); }).detach();
}

class AcceptLoop {
 public:
  AcceptLoop(std::shared_ptr<ProxyState> state, Listener& l)
      : state_(std::move(state)), l_(l), timer_(l.io) {}

  Error Run() {
    Wait();
    // Ends when Close stops the loop or when Failed arms nothing more. A stop that comes before
    // run() still counts, because the loop is not restarted here; run() then returns at once.
    l_.io.run();
    return result_;
  }

 private:
  void Wait() {
    l_.acceptor.async_wait(asio::socket_base::wait_read, [this](error_code ec) {
      if (ec) {
        Failed(ec == asio::error::bad_descriptor ? EBADF : ec.value(), ec);
        return;
      }
      // Readiness is only a hint: the connection may be gone by now. The listener is non-blocking,
      // so accept4 then reports EAGAIN and the loop waits again.
      int fd = ::accept4(l_.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        delay_ = std::chrono::milliseconds(0);
        Admit(state_, fd);
        Wait();
        return;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        Wait();
        return;
      }
      Failed(err, error_code(err, boost::system::system_category()));
    });
  }

  void Failed(int err, error_code ec) {
    // Errors met while the proxy is closing are neither counted nor returned.
    if (state_->life.ctx.Done()) return;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      ++state_->log.AcceptErrors;
    }
    if (ListenerGone(err)) {
      result_ = Errorf("egress: accept: {}", ec.message());
      return;
    }
    // Repeated failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time; an accepted
    // connection resets the delay to zero.
    delay_ = delay_.count() == 0 ? kMinAcceptDelay : std::min<std::chrono::milliseconds>(
                                                         delay_ * 2, kMaxAcceptDelay);
    timer_.expires_after(delay_);
    timer_.async_wait([this](error_code tec) {
      if (tec || state_->life.ctx.Done()) return;
      Wait();
    });
  }

  std::shared_ptr<ProxyState> state_;
  Listener& l_;
  asio::steady_timer timer_;
  std::chrono::milliseconds delay_{0};
  Error result_;
};

}  // namespace

Result<std::unique_ptr<Proxy>> Proxy::New(Options options) {
  for (const std::string& h : options.Hosts) ZV_TRY_STATUS(CheckAuthority(h));
  auto state = std::make_shared<ProxyState>();
  FillDefaults(&options);
  // The hosts are copied before options is moved into the state below; the budgets are read after
  // FillDefaults, so they are above zero.
  state->allowed.insert(options.Hosts.begin(), options.Hosts.end());
  state->up = options.MaxBytesUp;
  state->down = options.MaxBytesDown;
  state->opts = std::move(options);
  return std::unique_ptr<Proxy>(new Proxy(std::move(state)));
}

Proxy::~Proxy() { (void)Close(); }

// The descriptor is closed on every path, early failures included. The listener is registered
// first, so that a Close during the set-up finds it and waits for it.
Error Proxy::Serve(int listener_fd) {
  auto l = std::make_shared<Listener>();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) {
      ::close(listener_fd);
      return {};
    }
    state_->listeners.insert(l);
  }
  Error result;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  error_code ec;
  if (::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    result = Errorf("egress: listener: {}",
                    error_code(errno, boost::system::system_category()).message());
    ::close(listener_fd);
  } else {
    int flags = ::fcntl(listener_fd, F_GETFL);
    if (flags >= 0) ::fcntl(listener_fd, F_SETFL, flags | O_NONBLOCK);
    l->acceptor.assign(Stream(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP),
                       listener_fd, ec);
    if (ec) {
      result = Errorf("egress: listener: {}", ec.message());
      ::close(listener_fd);
    } else {
      result = AcceptLoop(state_, *l).Run();
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Does nothing if Close has already taken the set.
    state_->listeners.erase(l);
  }
  std::lock_guard<std::mutex> lock(l->mu);
  error_code cec;
  l->acceptor.close(cec);
  if (cec && cec != asio::error::bad_descriptor)
    l->close_error = Errorf("egress: close listener: {}", cec.message());
  // Set after the acceptor is closed, so Close returns only when the descriptor is released. It
  // must be reached on each path past registration, or Close would wait forever.
  l->stopped = true;
  l->stopped_cv.notify_all();
  return result;
}

Error Proxy::Close() {
  std::set<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    // Taking the set allows waiting below without the proxy's mutex, which Serve needs before it
    // can report that it has stopped; holding it would deadlock.
    listeners.swap(state_->listeners);
    for (const auto& h : state_->handlers) h->ProxyClosed();
  }
  // Must come before the waits: handlers blocked in a lookup or dial do not run their loop and
  // learn of the closing through this context.
  state_->life.cancel();
  std::vector<Error> errs;
  for (const auto& l : listeners) {
    l->io.stop();
    std::unique_lock<std::mutex> lock(l->mu);
    l->stopped_cv.wait(lock, [&] { return l->stopped; });
    if (l->close_error) errs.push_back(l->close_error);
  }
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    // wait_for gives up the mutex while it waits, so handlers can finish. The limit covers all
    // handlers together, not each one.
    bool done = state_->handlers_done.wait_for(lock, state_->opts.CloseTimeout,
                                               [&] { return state_->waiting == 0; });
    if (!done)
      errs.push_back(Errorf("egress: a handler did not stop within {}",
                            timefmt::FormatDuration(state_->opts.CloseTimeout)));
  }
  if (errs.empty()) return {};
  // A single error is returned as it is; several are joined with one message per line.
  if (errs.size() == 1) return errs[0];
  std::string message;
  for (const Error& e : errs) message += (message.empty() ? "" : "\n") + e.Message();
  return Error::Wrapping(message, errs);
}

Log Proxy::Log() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->log;
}

json::Value Entry::ToJSON() const {
  json::Object o;
  if (!Target.empty()) o.Set("target", Target);
  if (!RefusedSHA256.empty()) o.Set("refusedSha256", RefusedSHA256);
  if (RefusedLength != 0) o.Set("refusedLength", static_cast<int64_t>(RefusedLength));
  if (!Port.empty()) o.Set("port", Port);
  if (!Address.empty()) o.Set("address", Address);
  // The outcome, byte counts and duration are written even when empty or zero, while the fields
  // above appear only when they are set.
  o.Set("outcome", Outcome);
  o.Set("bytesUp", BytesUp);
  o.Set("bytesDown", BytesDown);
  o.Set("durationMs", DurationMS);
  return json::Value(std::move(o));
}

json::Value Log::ToJSON() const {
  json::Array entries;
  for (const Entry& e : Entries) entries.push_back(e.ToJSON());
  json::Object o;
  o.Set("entries", json::Value(std::move(entries)));
  o.Set("refused", static_cast<int64_t>(Refused));
  if (AcceptErrors != 0) o.Set("acceptErrors", static_cast<int64_t>(AcceptErrors));
  return json::Value(std::move(o));
}

}  // namespace zv::egress
