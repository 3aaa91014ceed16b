// The egress proxy over real loopback sockets: an injected resolver names
// the answers and an injected dialler connects every dial to a loopback
// upstream, so no test reaches the outside network.
#include "platform/egress/egress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/digest/sha256.h"

namespace zv::egress {
namespace {

using namespace std::chrono_literals;

// A listening loopback socket and its port.
std::pair<int, int> ListenLoopback() {
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. Tests
  // can then run side by side without agreeing on ports. The caller owns the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// The connect succeeds as soon as the listener's backlog takes it, so a return from here does not
// mean that the other side has accepted yet.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error instead of a SIGPIPE that would kill the test run. Errors end the sending quietly,
// as the proxy may close before it has read a whole request; the test judges by what it reads
// back.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A receive error ends the text just as an orderly close does, so an empty result says only that
// no bytes came.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Each receive is capped at what is still wanted, so tunnel bytes right behind the proxy's
// response stay in the socket for the next read. The result is short if the connection ends early.
std::string ReadExactly(int fd, size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Answers from a table; a host named in `gate` waits until Open().
class FakeResolver : public Resolver {
 public:
  // Keys carry a trailing dot, because that is how the proxy asks for a name. The table and the
  // gate are set without the lock, so fill them before the first connection.
  std::map<std::string, std::vector<std::string>> answers;
  std::string gate;

  Result<std::vector<std::string>> LookupNetIP(const ctx::Context&, std::string_view network,
                                               std::string_view host) override {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_EQ(network, "ip");
    // Noted before the gate, so a lookup that is still blocked is already listed.
    looked_up_.push_back(std::string(host));
    if (!gate.empty() && host == gate) {
      // The count goes up under the lock and is announced before the wait, which gives the lock up
      // so that further lookups can arrive. The context is not consulted: only Open() lets a gated
      // lookup go on.
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    auto it = answers.find(std::string(host));
    // A name not in the table is an error, while a name with an empty list is a success without
    // answers. The refusal test uses both.
    if (it == answers.end()) return Error::New("no such host");
    return it->second;
  }
  // The count is of arrivals and does not go down, so this also returns if the lookups have since
  // moved on.
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  // The gate stays open for good; later lookups of the gated name pass straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> LookedUp() {
    std::lock_guard<std::mutex> lock(mu_);
    return looked_up_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> looked_up_;
  int waiting_ = 0;
  bool open_ = false;
};

// A loopback upstream that runs `serve` on each connection it accepts.
class Upstream {
 public:
  // The socket exists before the thread starts, so port() is valid and clients can connect at
  // once. Connections are served one after another on that one thread: a second one waits in the
  // backlog until serve returns for the first.
  explicit Upstream(std::function<void(int)> serve) : serve_(std::move(serve)) {
    std::tie(fd_, port_) = ListenLoopback();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  // The shutdown makes a blocked accept fail, which ends the loop. The join also waits for a serve
  // call in progress, so its connection must end first. Declare an Upstream before the Running
  // that uses it: locals go in reverse order, so the proxy closes its tunnels before this join.
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A proxy serving one loopback listener on its own thread.
class Running {
 public:
  // The resolver and dialler in the options are replaced by the fakes; the other options reach the
  // proxy as given. An upstream port of 0 makes every dial fail.
  Running(Options o, std::shared_ptr<FakeResolver> resolver, int upstream_port)
      : resolver_(std::move(resolver)) {
    o.Resolver = resolver_;
    o.Dial = [this, upstream_port](const ctx::Context&, std::string_view network,
                                   std::string_view address) -> Result<int> {
      EXPECT_EQ(network, "tcp");
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the outcome is known, so Dialled() lists refused dials too.
        dialled_.push_back(std::string(address));
      }
      if (upstream_port == 0) return Error::New("refused");
      return ConnectLoopback(upstream_port);
    };
    auto p = Proxy::New(std::move(o));
    EXPECT_TRUE(p.ok());
    proxy_ = std::move(*p);
    auto [fd, port] = ListenLoopback();
    port_ = port;
    // The thread alone writes serve_error_, and it is read only after a join, so it needs no lock.
    // The fd is captured by a new name because a structured binding cannot be captured directly in
    // C++17.
    serve_ = std::thread([this, fd = fd] { serve_error_ = proxy_->Serve(fd); });
  }
  // Serve returns only once the proxy is closed or its listener fails, so the close has to come
  // before the join.
  ~Running() {
    (void)proxy_->Close();
    serve_.join();
  }
  Proxy& proxy() { return *proxy_; }
  int port() const { return port_; }
  std::vector<std::string> Dialled() {
    std::lock_guard<std::mutex> lock(mu_);
    return dialled_;
  }
  // The log once it holds n entries: handlers log after their client sees
  // the connection end, so a test waits for the entry, not for a time.
  Log WaitForEntries(size_t n) {
    for (;;) {
      // There is no deadline, so ask only for entries that are sure to come.
      Log l = proxy_->Log();
      if (l.Entries.size() >= n) return l;
      std::this_thread::yield();
    }
  }
  // Blocks until Serve has returned, so close the proxy first. An empty thread then takes the
  // place of the joined one, because the destructor joins again and joining a finished handle
  // throws.
  Error ServeError() {
    serve_.join();
    serve_ = std::thread([] {});
    return serve_error_;
  }

 private:
  std::shared_ptr<FakeResolver> resolver_;
  std::unique_ptr<Proxy> proxy_;
  int port_ = 0;
  std::thread serve_;
  Error serve_error_;
  std::mutex mu_;
  std::vector<std::string> dialled_;
};

// One request: the whole response and the connection's entry.
std::string Exchange(Running& r, std::string_view request) {
  // Reads until the proxy closes the connection, so it suits only requests that the proxy ends by
  // itself; an open tunnel would block here.
  int c = ConnectLoopback(r.port());
  SendAll(c, request);
  std::string out = ReadToEnd(c);
  ::close(c);
  return out;
}

// The body is the code and a newline, so the length is one more than the code's.
std::string Refusal(int status, const char* reason, const std::string& code) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(code.size() + 1) +
         "\r\nConnection: close\r\n\r\n" + code + "\n";
}

// As an array its size counts the closing zero byte, so readers ask for sizeof minus 1.
const char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

TEST(EgressNew, RefusesBadAllowlistEntries) {
  const std::pair<const char*, const char*> cases[] = {
      {"Api.example.com:443", "is not a lowercase name:port"},
      {"intranet:443", "is not a lowercase name:port"},
      {"[::1]:443", "is not a lowercase name:port"},
      {"api.example.com", "is not a lowercase name:port"},
      {"api.example.com:0443", "has an invalid port"},
      {"api.example.com:0", "has an invalid port"},
      {"api.example.com:65536", "has an invalid port"},
      {"api.example.com:+443", "has an invalid port"},
      {"10.0.0.1:443", "is an IP literal"},
  };
  for (const auto& [entry, suffix] : cases) {
    Options o;
    // The good entry comes first, to show that one bad entry fails the whole list.
    o.Hosts = {"ok.example.com:443", entry};
    auto p = Proxy::New(o);
    ASSERT_FALSE(p.ok()) << entry;
    EXPECT_EQ(p.error().Message(),
              std::string("egress: allowlisted host \"") + entry + "\" " + suffix);
  }
  Options fine;
  fine.Hosts = {"api.example.com:443", "a.b:1", "a.b:65535"};
  EXPECT_TRUE(Proxy::New(fine).ok());
}

TEST(EgressPublic, Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"93.184.216.34", true},        {"8.8.8.8", true},
      {"10.1.2.3", false},            {"127.0.0.1", false},
      {"169.254.1.1", false},         {"172.16.0.1", false},
      {"172.32.0.1", true},           {"192.168.1.1", false},
      {"100.64.0.1", false},          {"198.18.0.1", false},
      {"224.0.0.1", false},           {"255.255.255.255", false},
      {"0.1.2.3", false},             {"::ffff:10.0.0.1", false},
      {"::ffff:93.184.216.34", true}, {"2606:4700::1111", true},
      {"::1", false},                 {"fe80::1", false},
      {"fd00::1", false},             {"2001:db8::1", false},
      {"2002::1", false},             {"64:ff9b::808:808", false},
      {"4000::1", false},             {"2606:4700::1111%eth0", false},
      {"not an address", false},      {"", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(Public(addr), want) << addr;
}

TEST(EgressReadConnect, Heads) {
  struct Case {
    const char* head;
    // Filled whenever the request line can be parsed, even if the request is then refused; empty
    // if the head cannot be parsed. CONNECT targets come back in lower case.
    const char* target;
    const char* code;
  };
  const Case cases[] = {
      {"CONNECT Api.Example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n", "api.example.com:443", ""},
      {"CONNECT a.example:443 HTTP/1.0\r\n\r\n", "a.example:443", ""},
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", "http://a.example/", kBadRequest},
      {"connect a.example:443 HTTP/1.1\r\n\r\n", "a.example:443", kBadRequest},
      {"CONNECT a.example:443/x HTTP/1.1\r\n\r\n", "a.example:443/x", kBadRequest},
      {"CONNECT a.example:443?x HTTP/1.1\r\n\r\n", "a.example:443?x", kBadRequest},
      {"CONNECT u@a.example:443 HTTP/1.1\r\n\r\n", "u@a.example:443", kBadRequest},
      {"CONNECT a.example:443 HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "a.example:443",
       kBadRequest},
      {"CONNECT a.example:443 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "a.example:443", ""},
      {"CONNECT a.example:443 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "a.example:443",
       kBadRequest},
      {"CONNECT a.example:443 HTTP/2.0\r\n\r\n", "", kBadRequest},
      {"CONNECT a.example:443 HTTP/1.1\r\n", "", kBadRequest},
      {"garbage\r\n\r\n", "", kBadRequest},
  };
  for (const Case& c : cases) {
    ConnectRequest r = ReadConnect(c.head);
    EXPECT_EQ(r.target, c.target) << c.head;
    EXPECT_EQ(r.code, c.code) << c.head;
  }
  // The form of this head is right; its size alone gets it refused.
  std::string big = "CONNECT a.example:443 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(ReadConnect(big).code, kBadRequest);
}

// Every refusal: its exact response bytes, its entry, and what was dialled.
TEST(EgressProxy, Refusals) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["mixed.example.com."] = {"93.184.216.34", "10.0.0.7"};
  resolver->answers["mapped.example.com."] = {"::ffff:192.168.0.9"};
  resolver->answers["down.example.com."] = {"93.184.216.34"};
  resolver->answers["empty.example.com."] = {};
  Options o;
  o.Hosts = {"mixed.example.com:443", "mapped.example.com:443", "down.example.com:443",
             "empty.example.com:443", "gone.example.com:443"};
  // With upstream port 0 the name with a public answer gets as far as the dial and fails there.
  Running r(o, resolver, 0);
  struct Case {
    std::string request;
    int status;
    const char* reason;
    std::string code;
    std::string address;
  };
  const Case cases[] = {
      {"GET http://mixed.example.com/ HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request",
       kBadRequest, ""},
      {"CONNECT mixed.example.com:443/x HTTP/1.1\r\n\r\n", 400, "Bad Request", kBadRequest, ""},
      {"CONNECT mixed.example.com:443 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 400,
       "Bad Request", kBadRequest, ""},
      {"CONNECT mixed.example.com:443 HTTP/1.1\r\n\r\n", 403, "Forbidden", kAddressRefused,
       "10.0.0.7"},
      {"CONNECT mapped.example.com:443 HTTP/1.1\r\n\r\n", 403, "Forbidden", kAddressRefused,
       "::ffff:192.168.0.9"},
      {"CONNECT gone.example.com:443 HTTP/1.1\r\n\r\n", 502, "Bad Gateway", kResolveFailed, ""},
      {"CONNECT empty.example.com:443 HTTP/1.1\r\n\r\n", 502, "Bad Gateway", kResolveFailed, ""},
      {"CONNECT down.example.com:443 HTTP/1.1\r\n\r\n", 502, "Bad Gateway", kDialFailed, ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(Exchange(r, c.request), Refusal(c.status, c.reason, c.code));
    // Waiting after each exchange keeps the entries in step with the cases, so the last entry
    // belongs to this one.
    Log log = r.WaitForEntries(++n);
    EXPECT_EQ(log.Entries.back().Outcome, c.code);
    EXPECT_EQ(log.Entries.back().Address, c.address);
  }
  // The expected responses come from Refusal itself, so one is held against a literal: the 18
  // characters of the code and the newline make 19.
  EXPECT_EQ(Refusal(400, "Bad Request", kBadRequest).find("Content-Length: 19\r\n") ==
                std::string::npos,
            false);
  // Only the name with public answers alone was dialled.
  EXPECT_EQ(r.Dialled(), std::vector<std::string>{"93.184.216.34:443"});
}

TEST(EgressProxy, HostOffTheListIsLoggedAsDigestAndLength) {
  auto resolver = std::make_shared<FakeResolver>();
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, resolver, 0);
  EXPECT_EQ(Exchange(r, "CONNECT Secret.Internal.corp:8443 HTTP/1.1\r\n\r\n"),
            Refusal(403, "Forbidden", kHostNotAllowed));
  Log log = r.WaitForEntries(1);
  const Entry& e = log.Entries[0];
  EXPECT_EQ(e.Outcome, kHostNotAllowed);
  EXPECT_EQ(e.Target, "");
  // The digest covers the host in lower case without its port, cut to the first 12 hex digits. The
  // length, 20, is that of the same text.
  EXPECT_EQ(e.RefusedSHA256, digest::Sha256Hex("secret.internal.corp").substr(0, 12));
  EXPECT_EQ(e.RefusedLength, 20);
  EXPECT_EQ(e.Port, "8443");
  const std::string json = json::Compact(log.ToJSON());
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  // The list is checked before any lookup, so a refused name does not reach DNS either.
  EXPECT_TRUE(resolver->LookedUp().empty());
}

TEST(EgressProxy, HeaderTimeout) {
  Options o;
  o.Hosts = {"api.example.com:443"};
  o.HeaderTimeout = 50ms;
  Running r(o, std::make_shared<FakeResolver>(), 0);
  // The blank line that ends the head is missing and the client keeps its side open, so only the
  // 50 ms limit can end the wait.
  EXPECT_EQ(Exchange(r, "CONNECT api.example.com:443 HTTP/1.1\r\n"),
            Refusal(400, "Bad Request", kHeaderTimeout));
  EXPECT_EQ(r.WaitForEntries(1).Entries[0].Outcome, kHeaderTimeout);
}

// A tunnel: the name matched in lower case, an IPv4-mapped public answer
// dialled as IPv4, bytes sent behind the head relayed first, and the reply
// still delivered after the client closed its write side.
TEST(EgressProxy, RelaysBothWaysWithHalfClose) {
  // Declared before the upstream whose thread writes it, so it outlives that thread. The test
  // reads it only through the reply.
  std::string upstream_got;
  Upstream up([&](int c) {
    upstream_got = ReadToEnd(c);  // until the client's half-close arrives
    SendAll(c, "reply:" + upstream_got);
  });
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["api.example.com."] = {"::ffff:93.184.216.34"};
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, resolver, up.port());
  int c = ConnectLoopback(r.port());
  // The five bytes after the blank line travel with the head. The proxy may already have read them
  // by the time it dials, and must pass them on ahead of what comes later.
  SendAll(c, "CONNECT API.Example.COM:443 HTTP/1.1\r\nHost: x\r\n\r\nearly");
  EXPECT_EQ(ReadExactly(c, sizeof kEstablished - 1), kEstablished);
  SendAll(c, "+late");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(ReadToEnd(c), "reply:early+late");
  ::close(c);
  Log log = r.WaitForEntries(1);
  const Entry& e = log.Entries[0];
  EXPECT_EQ(e.Outcome, kConnected);
  EXPECT_EQ(e.Target, "api.example.com:443");
  EXPECT_EQ(e.Address, "93.184.216.34:443");
  // Up are "early" and "+late", 5 + 5 bytes; down are "reply:" and those ten, 6 + 10. The head and
  // the 200 response are not counted.
  EXPECT_EQ(e.BytesUp, 10);
  EXPECT_EQ(e.BytesDown, 16);
  // The trailing dot makes the name absolute, so a resolver does not try its search domains on it.
  EXPECT_EQ(resolver->LookedUp(), std::vector<std::string>{"api.example.com."});
}

TEST(EgressProxy, ByteBudgetRefusesTheOverdrawingChunk) {
  Upstream up([&](int c) {
    SendAll(c, std::string(150, 'x'));
    ReadToEnd(c);
  });
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["api.example.com."] = {"93.184.216.34"};
  Options o;
  o.Hosts = {"api.example.com:443"};
  // The upstream sends 150 bytes at once against a budget of 100. The chunk is dropped whole, not
  // cut to fit, so the client sees only the 200 response and the count stays 0.
  o.MaxBytesDown = 100;
  Running r(o, resolver, up.port());
  EXPECT_EQ(Exchange(r, "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n"), kEstablished);
  Log log = r.WaitForEntries(1);
  EXPECT_EQ(log.Entries[0].Outcome, kByteLimit);
  EXPECT_EQ(log.Entries[0].BytesDown, 0);
}

TEST(EgressProxy, SixteenAtATime) {
  auto resolver = std::make_shared<FakeResolver>();
  // The gate holds each handler inside its lookup, so that all sixteen places stay taken for as
  // long as the test needs.
  resolver->gate = "api.example.com.";
  resolver->answers["api.example.com."] = {"93.184.216.34"};
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, resolver, 0);
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(ConnectLoopback(r.port()));
    SendAll(held.back(), "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n");
  }
  // Without this wait the extra connection could arrive while a place is still free.
  resolver->WaitForWaiting(16);
  int extra = ConnectLoopback(r.port());
  SendAll(extra, "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadToEnd(extra), "");  // closed without a response
  ::close(extra);
  // Read without waiting, so the refusal has to be counted before the client sees its connection
  // close.
  EXPECT_EQ(r.proxy().Log().Refused, 1);
  resolver->Open();
  for (int c : held) {
    // Once released, the held handlers go on to the dial, which port 0 makes fail.
    EXPECT_EQ(ReadToEnd(c), Refusal(502, "Bad Gateway", kDialFailed));
    ::close(c);
  }
  // The seventeenth connection shows up only in the Refused count and has no entry of its own.
  EXPECT_EQ(r.WaitForEntries(16).Entries.size(), 16u);
}

TEST(EgressProxy, SixtyFourOverItsLife) {
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, std::make_shared<FakeResolver>(), 0);
  for (size_t i = 0; i < 64; ++i) {
    ASSERT_EQ(Exchange(r, "GET / HTTP/1.1\r\n\r\n"), Refusal(400, "Bad Request", kBadRequest));
    // Each handler is done before the next connection starts, so the limit on simultaneous
    // connections plays no part and only the total of 64 is tested. Bad requests count towards it.
    r.WaitForEntries(i + 1);
  }
  EXPECT_EQ(Exchange(r, "GET / HTTP/1.1\r\n\r\n"), "");
  Log log = r.proxy().Log();
  EXPECT_EQ(log.Entries.size(), 64u);
  EXPECT_EQ(log.Refused, 1);
}

TEST(EgressProxy, CloseEndsATunnel) {
  // These come before the upstream because its thread uses them until its destructor has joined
  // it.
  std::mutex mu;
  std::condition_variable cv;
  bool upstream_open = false;
  Upstream up([&](int c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      upstream_open = true;
    }
    cv.notify_all();
    ReadToEnd(c);  // until the proxy closes the tunnel
  });
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["api.example.com."] = {"93.184.216.34"};
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, resolver, up.port());
  int c = ConnectLoopback(r.port());
  SendAll(c, "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadExactly(c, sizeof kEstablished - 1), kEstablished);
  {
    // The 200 response shows that the dial succeeded, not that the upstream has accepted. This
    // wait makes sure that its end of the tunnel is being served when Close is called.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return upstream_open; });
  }
  EXPECT_FALSE(r.proxy().Close());
  // A Serve that ends because of Close reports no error.
  EXPECT_FALSE(r.ServeError());
  EXPECT_EQ(ReadToEnd(c), "");
  ::close(c);
  Log log = r.proxy().Log();
  // No wait is needed here: Close returned without an error, so the handler had stopped and logged
  // its entry.
  ASSERT_EQ(log.Entries.size(), 1u);
  EXPECT_EQ(log.Entries[0].Outcome, kClosed);
  // A closed proxy serves nothing more.
  auto [fd, port] = ListenLoopback();
  (void)port;
  EXPECT_FALSE(r.proxy().Serve(fd));
}

// A resolver that ignores its context keeps its handler past Close, which
// then reports the handler after the default five seconds.
TEST(EgressProxy, CloseReportsAStuckHandler) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->gate = "api.example.com.";
  Options o;
  o.Hosts = {"api.example.com:443"};
  Running r(o, resolver, 0);
  int c = ConnectLoopback(r.port());
  SendAll(c, "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n");
  // The handler must be inside the lookup before Close, or there would be nothing stuck to report.
  resolver->WaitForWaiting(1);
  Error err = r.proxy().Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "egress: a handler did not stop within 5s");
  // Lets the handler finish at last. The table has no answer for the name, so the lookup fails and
  // the entry says so, although the proxy was closed meanwhile.
  resolver->Open();
  EXPECT_EQ(ReadToEnd(c), "");  // the closing proxy answers a closed client nothing

  ::close(c);
  EXPECT_EQ(r.WaitForEntries(1).Entries[0].Outcome, kResolveFailed);
}

// A tunnel that carries nothing ends after the idle time-out; one that
// keeps talking ends at its time limit.
TEST(EgressProxy, IdleAndTimeLimits) {
  struct Case {
    std::chrono::nanoseconds idle;
    std::chrono::nanoseconds max;
    bool chatty;
    const char* outcome;
  };
  // In each row the other limit is far out of reach: 20 ms idle against 30 minutes, then 30 ms in
  // all against 60 s idle. The outcome can therefore come from one limit only.
  const Case cases[] = {
      {20ms, 30min, false, kIdleTimeout},
      {60s, 30ms, true, kTimeLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Outlives the upstream, whose thread reads it. The sending loop ends on this flag or on the
    // first failed send.
    std::atomic<bool> stop{false};
    Upstream up([&](int fd) {
      // The quiet upstream sends nothing and waits for the proxy to hang up.
      if (!c.chatty) {
        ReadToEnd(fd);
        return;
      }
      while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(1ms);
    });
    auto resolver = std::make_shared<FakeResolver>();
    resolver->answers["api.example.com."] = {"93.184.216.34"};
    Options o;
    o.Hosts = {"api.example.com:443"};
    o.IdleTimeout = c.idle;
    o.MaxDuration = c.max;
    Running r(o, resolver, up.port());
    int client = ConnectLoopback(r.port());
    SendAll(client, "CONNECT api.example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadExactly(client, sizeof kEstablished - 1), kEstablished);
    // How many bytes a talkative upstream gets through depends on timing, so the text is not
    // checked.
    ReadToEnd(client);  // until the proxy ends the tunnel
    ::close(client);
    EXPECT_EQ(r.WaitForEntries(1).Entries[0].Outcome, c.outcome);
    stop = true;
  }
}

// The broker serves the proxy on a Unix socket; any stream listener works.
TEST(EgressProxy, ServesAUnixSocket) {
  Options o;
  o.Hosts = {"api.example.com:443"};
  auto p = Proxy::New(o);
  ASSERT_TRUE(p.ok());
  // A Unix listener on an abstract name, so no file is left behind.
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The process id keeps test runs on the same machine from claiming the same name.
  const std::string name = "zv-egress-test-" + std::to_string(::getpid());
  // The first byte of the path stays zero, which is how Linux marks an abstract name; the text
  // starts at the second.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // The length must end right after the name. In an abstract name zero bytes count, so passing the
  // full structure size would bind a different, padded name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(l, 8), 0);
  Error serve_err;
  // The result is written on this thread and read only after the join.
  std::thread serve([&] { serve_err = (*p)->Serve(l); });
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
  SendAll(c, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadToEnd(c), Refusal(400, "Bad Request", kBadRequest));
  ::close(c);
  EXPECT_FALSE((*p)->Close());
  serve.join();
  EXPECT_FALSE(serve_err);
}

// A listener that cannot accept ends Serve with its failure, counted.
TEST(EgressProxy, ServeReturnsAListenerFailure) {
  Options o;
  auto p = Proxy::New(o);
  // An empty allowlist is accepted; such a proxy just has no host it may connect to.
  ASSERT_TRUE(p.ok());
  // The socket was never put into the listening state, so accept fails on it at once.
  int not_listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Error err = (*p)->Serve(not_listening);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("egress: accept: ", 0), 0u) << err.Message();
  EXPECT_EQ((*p)->Log().AcceptErrors, 1);
  EXPECT_EQ(json::Compact((*p)->Log().ToJSON()), R"({"entries":[],"refused":0,"acceptErrors":1})");
}

TEST(EgressLog, JSON) {
  // The accept error count is left out while it is zero, but the entries and the refused count are
  // written even when empty.
  EXPECT_EQ(json::Compact(Log{}.ToJSON()), R"({"entries":[],"refused":0})");
  Log l;
  l.AcceptErrors = 2;
  Entry e;
  e.Target = "a.example:443";
  e.Address = "93.184.216.34:443";
  e.Outcome = kConnected;
  e.BytesUp = 1;
  e.BytesDown = 2;
  e.DurationMS = 3;
  l.Entries.push_back(e);
  // The digest, length and port of a refused host are unset in this entry and so do not appear.
  EXPECT_EQ(json::Compact(l.ToJSON()),
            R"({"entries":[{"target":"a.example:443","address":"93.184.216.34:443",)"
            R"("outcome":"connected","bytesUp":1,"bytesDown":2,"durationMs":3}],)"
            R"("refused":0,"acceptErrors":2})");
}

}  // namespace
}  // namespace zv::egress
