// A bare HTTP/1.1 client for tests of zv's local servers: it sends exactly
// the request line and headers given (a foreign Host, a missing one, an
// odd Origin), which a real client would correct, and reads one response.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zv::testing {

struct RawResponse {
  int status = 0;  // 0: no response (connection failed or closed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::vector<std::string> chunks;  // the body's chunks as they came, when chunked

  std::string Header(const std::string& name) const;  // first, case-insensitive
};

struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  // Sent as given; a Host header is added only when host is not empty.
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Connects to 127.0.0.1:port, sends the request (with Content-Length when
// it has a body, and Connection: close) and reads the whole response.
RawResponse SendRaw(int port, const RawRequest& req);

// A connected socket to 127.0.0.1:port (caller closes), or -1.
int ConnectLoopback(int port);

}  // namespace zv::testing
