// The AppContainer canary: a copy of this program runs inside a real
// AppContainer run as the probe, then a flood run overruns its limits; the
// host adds what it can see (files that landed, listeners that were hit)
// and the judge proves only what every piece of evidence supports.
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/pathx/pathx.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/tempdir.h"

namespace zv::sandbox::appc {

namespace asio = boost::asio;

namespace {

std::string endpointText(const asio::ip::address& a, unsigned short port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port)
                   : fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace

struct NetListeners::loops {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> udp;
  std::thread runner;
  std::mutex mu;
  bool reached = false;
  std::array<char, 64> buf{};
  asio::ip::udp::endpoint from;

  void hit() {
    std::lock_guard<std::mutex> l(mu);
    reached = true;
  }
  void accept(asio::ip::tcp::acceptor& a) {
    a.async_accept([this, &a](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;  // closed
      hit();
      boost::system::error_code ignored;
      s.close(ignored);
      accept(a);
    });
  }
  void receive(asio::ip::udp::socket& u) {
    u.async_receive_from(asio::buffer(buf), from,
                         [this, &u](const boost::system::error_code& ec, size_t n) {
                           if (ec) return;
                           hit();
                           boost::system::error_code ignored;
                           u.send_to(asio::buffer(buf.data(), n), from, 0, ignored);
                           receive(u);
                         });
  }
};

NetListeners::NetListeners() : l_(std::make_unique<loops>()) {}
NetListeners::~NetListeners() { (void)close(); }

zv::Result<std::unique_ptr<NetListeners>> NetListeners::Listen(const std::vector<std::string>& hosts) {
  auto n = std::unique_ptr<NetListeners>(new NetListeners());
  loops& l = *n->l_;
  for (size_t i = 0; i < hosts.size(); ++i) {
    boost::system::error_code ec;
    const asio::ip::address host = asio::ip::make_address(hosts[i], ec);
    for (bool udp : {false, true}) {
      boost::system::error_code e = ec;
      unsigned short port = 0;
      if (!e && !udp) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(l.io);
        a->open(host.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), e);
        if (!e) a->bind({host, 0}, e);
        if (!e) a->listen(asio::socket_base::max_listen_connections, e);
        if (!e) port = a->local_endpoint(e).port();
        if (!e) l.tcp.push_back(std::move(a));
      } else if (!e) {
        auto u = std::make_unique<asio::ip::udp::socket>(l.io);
        u->open(host.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), e);
        if (!e) u->bind({host, 0}, e);
        if (!e) port = u->local_endpoint(e).port();
        if (!e) l.udp.push_back(std::move(u));
      }
      if (e) {
        // Only the first host is required; the others are extra targets.
        if (i == 0) return Error::New(fmt::format("listen {} on {}: {}", udp ? "udp" : "tcp",
                                                  hosts[i], e.message()));
        continue;
      }
      n->targets_.push_back((udp ? "udp/" : "tcp/") + endpointText(host, port));
    }
  }
  for (auto& a : l.tcp) l.accept(*a);
  for (auto& u : l.udp) l.receive(*u);
  n->l_->runner = std::thread([&l] { l.io.run(); });
  return n;
}

std::vector<std::string> NetListeners::hostReachable(
    const std::function<bool(const std::string&, const std::string&)>& dial) {
  std::vector<std::string> reachable;
  ProbeOps ops;
  ops.dial = dial;
  probeNetwork(targets_, ops, [&](const std::string& line) {
    if (line.starts_with("net-reached ")) reachable.push_back(line.substr(12));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(l_->mu);
  l_->reached = false;  // a hit from here on comes from the sandboxed run
  return reachable;
}

bool NetListeners::close() {
  if (!l_->runner.joinable()) {
    std::lock_guard<std::mutex> lock(l_->mu);
    return l_->reached;
  }
  asio::post(l_->io, [this] {
    boost::system::error_code ignored;
    for (auto& a : l_->tcp) a->close(ignored);
    for (auto& u : l_->udp) u->close(ignored);
  });
  l_->runner.join();  // run() returns once every loop has ended
  std::lock_guard<std::mutex> lock(l_->mu);
  return l_->reached;
}

zv::Result<std::string> canarySecretDir(const std::string& prefix, const std::string& temp,
                                        const std::vector<std::string>& candidates) {
  const std::string t = pathx::Clean(temp);
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    const std::string dir = pathx::Clean(c);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    const bool inside = t == "/" || dir == t || dir.starts_with(t + "/");
    if (inside) continue;
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
      return Error::New(fmt::format("mkdtemp in {}: {}", dir, std::strerror(errno)));
    return tmpl;
  }
  return Errorf("{}: no host directory outside {} for the canary secret", ErrNotEnforceable(), t);
}

}  // namespace zv::sandbox::appc
