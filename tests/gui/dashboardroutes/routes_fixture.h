// Test support for the dashboard route families: a response recorder, a
// request builder with the headers the mutation guard wants, a route
// table built by Register over a config, and a loopback server for the
// streaming routes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"
#include "support/testenv.h"

namespace zv::dashboardroutes::testing {

class Recorder final : public dashboardserver::ResponseWriter {
 public:
  dashboardserver::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return true;
  }
  bool Flush() override { return true; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The reply as JSON (null when it is not).
  json::Value JSON() const {
    auto v = json::Decode(body_);
    return v.ok() ? *v : json::Value();
  }
  // The "error" member of an error document.
  std::string Error() const { return JSON().GetString("error"); }

 private:
  dashboardserver::Headers header_;
  int status_ = 0;
  std::string body_;
};

// A request as the page sends it: a JSON body type on anything but a GET,
// with the host's own origin, so only what the test changes can trip the
// guard.
inline dashboardserver::Request Req(std::string method, std::string target,
                                     std::string body = "") {
  dashboardserver::Request r;
  r.Method = std::move(method);
  r.Target = target;
  const size_t q = target.find('?');
  r.Path = target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = target.substr(q + 1);
  r.Host = "127.0.0.1:7000";
  r.Header.Set("Host", r.Host);
  if (r.Method != "GET") {
    r.Header.Set("Content-Type", "application/json");
    r.Header.Set("Origin", "http://127.0.0.1:7000");
  }
  r.Body = std::move(body);
  return r;
}

// A route family's fixture: a home of its own, a route table, and the
// config every family starts from (the home's Zolvane folder).
struct RoutesHome {
  zv::testing::ScopedHome home;
  std::string h = home.zolvane_home();
  dashboardserver::Mux mux;

  dashboardserver::Config HomeConfig() const {
    dashboardserver::Config cfg;
    cfg.ZolvaneHome = h;
    return cfg;
  }
};

// A whole-number member, or -1 when missing or not one.
inline int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  int64_t n = -1;
  if (m == nullptr || !m->GetInt64(&n)) return -1;
  return n;
}

inline Recorder Serve(const dashboardserver::Mux& mux, dashboardserver::Request r) {
  Recorder w;
  mux.Serve(r, w);
  return w;
}

// Reads from fd into text until needle is in it; false when nothing
// comes within 100 ms or the peer closed.
inline bool ReadUntil(int fd, std::string& text, const std::string& needle) {
  char buf[4096];
  while (text.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The mux served on a loopback port from a thread of its own, for the
// streaming routes a recorder cannot follow; the server is shut down and
// its thread joined on the way out.
class LoopbackMux {
 public:
  explicit LoopbackMux(const dashboardserver::Mux& mux) : server_(OptionsFor(mux)) {}
  ~LoopbackMux() {
    if (!serving_.joinable()) return;
    server_.Shutdown(std::chrono::seconds(5));
    serving_.join();
  }
  LoopbackMux(const LoopbackMux&) = delete;
  LoopbackMux& operator=(const LoopbackMux&) = delete;

  zv::Error Start() {
    if (zv::Error e = server_.Listen("127.0.0.1:0")) return e;
    serving_ = std::thread([this] { (void)server_.Serve(); });
    return {};
  }
  int Port() const { return server_.Port(); }
  std::string Addr() const { return server_.Addr(); }

 private:
  static dashboardserver::HTTPServer::Options OptionsFor(const dashboardserver::Mux& mux) {
    dashboardserver::HTTPServer::Options o;
    o.Handle = [&mux](dashboardserver::Request& r, dashboardserver::ResponseWriter& w) {
      mux.Serve(r, w);
    };
    return o;
  }

  dashboardserver::HTTPServer server_;
  std::thread serving_;
};

}  // namespace zv::dashboardroutes::testing
