// The HTTP layer both local servers run on: requests, the response writer,
// the route table and a listener that serves connections. Boost.Beast reads
// every request head and body (no parser of our own faces the network);
// its headers stay in http.cpp so the servers' other files compile without
// them.
//
// Each connection is served on a thread of its own with blocking reads and
// writes, so a long event stream never holds back another client's request
// and a handler may block; the number of connections served at once is
// capped, and a request head has a fixed time in all to arrive. TCP_NODELAY is set on every connection: small
// replies on a kept-alive connection otherwise wait for the peer's delayed
// ACK. A response is buffered and sent with its Content-Length when the
// handler returns; a handler that flushes first switches it to chunked
// transfer, and a failed write tells the handler that its client left.
//
// The route table follows the rules the dashboard's pages and scripts rely
// on: exact paths and subtrees ("/assets/"), the longest match winning,
// "/" catching the rest, a 301 to a subtree's slash form and to clean paths.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::dashboardserver {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // the target's path, undecoded
  std::string RawQuery;  // after "?", without it
  std::string Host;      // the Host header
  std::string RemoteAddr;
  Headers Header;
  std::string Body;
  // Ends when the server shuts down (a stream then closes) or a write to
  // the client failed.
  ctx::Context Context = ctx::Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends nothing yet; a second call is ignored. Without one, the first
  // Write or Flush (or the handler's return) means 200.
  virtual void WriteHeader(int status) = 0;
  // False once the client can no longer be written to.
  virtual bool Write(std::string_view data) = 0;
  // Sends what is written so far (the head, then chunks); false when the
  // client has gone (also when it closed its end of the connection).
  virtual bool Flush() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// then text and a line feed.
void PlainError(ResponseWriter& w, int status, std::string_view text);
// "application/json", status, the compact value and a line feed; "<", ">"
// and "&" inside strings are escaped.
void WriteJSON(ResponseWriter& w, int status, const json::Value& v);
// 301 with Location (a short link body for GET and HEAD).
void Redirect(Request& r, ResponseWriter& w, std::string_view location, int status = 301);

// A file's bytes with its content type: byte ranges (one range; 206 or
// 416), and If-None-Match against an ETag from the content (304).
void ServeContent(Request& r, ResponseWriter& w, std::string_view content_type,
                  std::string_view body, std::string_view etag);

// Path cleaning as the route table does it: doubled slashes, "." and ".."
// removed, a trailing slash kept.
std::string CleanPath(std::string_view path);

class Mux {
 public:
  // pattern: an exact path, or a subtree when it ends in "/".
  void Handle(std::string pattern, Handler h);
  void Serve(Request& r, ResponseWriter& w) const;
  // Whether a route of that exact pattern is registered.
  bool Has(std::string_view pattern) const;

 private:
  struct Route {
    std::string Pattern;
    Handler Handle;
  };
  const Route* Match(std::string_view path) const;
  std::vector<Route> routes_;
};

// A TCP listener serving one handler, one thread per connection.
class HTTPServer {
 public:
  struct Options {
    Handler Handle;
    // Runs on the request head (Body still empty) before any byte of the
    // body is read. When it answers, the handler does not run, the body is
    // never read and the connection closes after the answer.
    Handler Admit;
    // The whole time a request head may take to arrive, counted from when
    // the server starts waiting for it (also between kept-alive requests);
    // a head that trickles in is cut when it runs out, however it paces.
    std::chrono::milliseconds ReadHeaderTimeout{10000};
    // Longest pause inside a body before the connection is dropped.
    std::chrono::milliseconds ReadBodyIdle{30000};
    // Largest request body read: a larger Content-Length is answered 413
    // before a byte of it is read, a chunked body when it grows past it.
    size_t MaxBody = 64 << 20;
    // Connections served at once; more wait in the listen queue until one
    // ends, so neither threads nor descriptors grow with hostile clients.
    size_t MaxConns = 64;
  };
  explicit HTTPServer(Options opts);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds host:port ("[v6]:port" for IPv6; a host name is resolved and its
  // first address taken). Failure carries the system's message.
  Error Listen(std::string_view addr);
  // The bound address, host:port, IPv6 in brackets; "" before Listen.
  std::string Addr() const;
  int Port() const;
  // Accepts until Shutdown; no error when Shutdown ended it.
  Error Serve();
  // Stops accepting, ends every request context, closes idle connections
  // and waits up to timeout for requests in flight; connections still open
  // then are cut. Returns whether every connection ended within the time.
  bool Shutdown(std::chrono::milliseconds timeout);

  struct State;  // shared with the connection threads

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::dashboardserver
