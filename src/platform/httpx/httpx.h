// A small HTTP/1.1 client for the account service and the kit registry.
//
// Every request opens one connection and closes it afterwards. Bearer
// tokens travel on these requests, so plain http is accepted only for a
// loopback host; every other address must use https, with the peer's
// certificate and host name checked against the system's trust store.
// Waits are bounded three ways: the request's overall time limit, the idle
// limit (no byte received for that long), and the caller's context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/httpx/resolve.h"

namespace zv::httpx {

// "download made no progress": no byte arrived within the idle limit.
const Error& ErrNoProgress();
// Marks transport failures (resolve, connect, TLS, reset, time-out): the
// request never got a complete answer.
const Error& ErrNetwork();
// Marks a TLS handshake the peer failed: its certificate did not verify (an
// unknown authority, another host name, an invalid certificate), it sent an
// alert, or it did not speak TLS at all. Also a network failure.
const Error& ErrTLS();
// Marks a body over Request::max_body.
const Error& ErrBodyTooLarge();
// Marks a body that ended before its declared Content-Length (also a
// network failure).
const Error& ErrShortBody();
// Marks the end of Request::header_timeout before the whole response header
// arrived (also a network failure).
const Error& ErrHeaderTimeout();

struct URL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  int port = 0;
  std::string target;  // path and query, at least "/"

  // scheme://host[:port] as written for Host headers and messages.
  std::string Origin() const;
};

// Parses an absolute http(s) URL. User information is refused: credentials
// never belong in a request line.
Result<URL> ParseURL(std::string_view text);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Refuses plain http for a host that is not loopback.
Error CheckTransport(const URL& url);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole request, connect to last byte; zero means no limit of its own.
  std::chrono::milliseconds timeout{15000};
  // Longest wait for the next byte; zero means only the overall limit.
  std::chrono::milliseconds idle{0};
  // Largest response body accepted.
  int64_t max_body = 16 << 20;
  // Keep the first max_body bytes of a longer body instead of failing (the
  // connection is closed after the request either way).
  bool truncate_body = false;

  // Opens the connection to (host, port) in place of the built-in lookup
  // and connect, returning a connected non-blocking socket the request then
  // owns: a caller that must judge every address a name resolves to does
  // the lookup and the connect itself (see Dial). With a proxy, the host
  // and port are the proxy's.
  using DialFunc = std::function<Result<int>(const ctx::Context& ctx, const std::string& host, int port,
                                             std::chrono::steady_clock::time_point deadline)>;
  DialFunc dial;
  // "host:port" of an HTTP proxy: the request then goes through a CONNECT
  // tunnel to the URL's host, and the URL's TLS runs inside it.
  std::string proxy;
  // Longest wait, once the request is sent, for the whole response header;
  // zero means only the other limits. While it runs the idle limit waits.
  std::chrono::milliseconds header_timeout{0};
  // Longest TLS handshake; zero means only the overall limit.
  std::chrono::milliseconds handshake_timeout{0};
  // PEM certificates trusted instead of the system's store, when not empty.
  std::string root_pem;
  // Counts body bytes as they arrive, for a caller reporting progress.
  std::atomic<int64_t>* received = nullptr;
  // When set, the body of a 2xx answer is handed over chunk by chunk as it
  // arrives instead of being kept in Response::body (a download streamed to
  // a file); max_body still bounds it, and the sink's error ends the read.
  std::function<Error(std::string_view chunk)> body_sink;
  // With body_sink: called once with the status and headers of a 2xx
  // answer before its first chunk (a proxy writes its own head from them);
  // its error ends the request.
  std::function<Error(const struct Response& head)> head_sink;  // NOLINT(readability-identifier-naming)
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// The code and message of a service's JSON error answer,
// {"error": {"code", "message"}} or the same members at the top; empty
// when the body says neither.
struct ErrorBody {
  std::string code;
  std::string message;
};
ErrorBody ParseErrorBody(std::string_view body);

// An HTTP date in any of the three forms HTTP allows (IMF-fixdate, RFC 850,
// asctime); nullopt for other text.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Connects to one address, giving up at deadline or when ctx ends: a
// connected non-blocking socket the caller owns, or a network failure.
Result<int> Dial(const ctx::Context& ctx, const Address& addr,
                 std::chrono::steady_clock::time_point deadline);

// Sends the request. No redirect is followed: a 3xx is an answer like any
// other. A response of any status is a success here; failures
// are transport failures (wrapping ErrNetwork, or ErrNoProgress after an
// idle stall), a body over max_body, or the context's own error.
Result<Response> Do(const ctx::Context& ctx, const Request& req);

}  // namespace zv::httpx
