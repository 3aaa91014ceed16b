/*
 * Sends a hand-built HTTP/1.1 request over a fresh loopback socket and takes the answer apart.
 * SendRaw reads until the peer closes, which the Connection: close header asks for, and parses the
 * gathered bytes afterwards. When there is no connection or no complete head, the status stays 0.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

namespace zv::testing {

std::string RawResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawResponse SendRaw(int port, const RawRequest& req) {
  RawResponse out;
  int fd = ConnectLoopback(port);
  if (fd < 0) return out;
  std::string text = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!req.host.empty()) text += "Host: " + req.host + "\r\n";
  for (const auto& [k, v] : req.headers) text += k + ": " + v + "\r\n";
  if (!req.body.empty()) text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n" + req.body;
  size_t sent = 0;
  // send may take just a part of the text, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed peer into an error instead of SIGPIPE.
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code takes up characters 9 to 11, so 12 bytes are the least that can
  // hold it.
  if (head_end == std::string::npos || raw.size() < 12) return out;
  out.status = std::atoi(raw.substr(9, 3).c_str());
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = eol + 2;
  }
  std::string body = raw.substr(head_end + 4);
  if (strcasecmp(out.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    size_t p = 0;
    while (p < body.size()) {
      size_t eol = body.find("\r\n", p);
      if (eol == std::string::npos) break;
      // strtoul stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      size_t n = std::strtoul(body.substr(p, eol - p).c_str(), nullptr, 16);
      if (n == 0) break;
      out.chunks.push_back(body.substr(eol + 2, n));
      out.body += out.chunks.back();
      // Steps over the size line, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n"
      // eol is 1 and n is 5, so p becomes 10, where the size 0 ends the loop.
      p = eol + 2 + n + 2;
    }
  } else {
    out.body = body;
  }
  return out;
}

}  // namespace zv::testing
