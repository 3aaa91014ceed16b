// The request side of the proxy: the allowlist entries' form, the CONNECT
// head as Beast parses it, and how a target is written into the log.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

#include <limits>

#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/egress/egress.h"
#include "platform/egress/internal.h"

namespace zv::egress {

namespace http = boost::beast::http;

// Cuts at the last colon, so "[::1]:443" gives "::1" and "443", while "a:b:1" is refused because a
// bare host may hold no colon. Either part may come back empty; on false neither output has been
// touched.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  std::string_view p = hostport.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

// Each number has one accepted spelling: "80" passes, "080" does not. The five-digit cap keeps n
// at 99999 or less, so it cannot overflow.
bool CanonicalPort(std::string_view port, int max) {
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= max;
}

// CheckConnect lowercases targets, so an entry with capitals could never equal one.
Error CheckAuthority(std::string_view entry) {
  std::string host, port;
  if (!SplitHostPort(entry, &host, &port) || host.empty() || strutil::ToLower(entry) != entry ||
      host.find('.') == std::string::npos)
    return Errorf("egress: allowlisted host {} is not a lowercase name:port", json::Quote(entry));
  if (!CanonicalPort(port, 65535) || port == "0")
    return Errorf("egress: allowlisted host {} has an invalid port", json::Quote(entry));
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return Errorf("egress: allowlisted host {} is an IP literal", json::Quote(entry));
  return {};
}

ConnectRequest CheckConnect(const http::request_parser<http::empty_body>& parser) {
  const auto& req = parser.get();
  ConnectRequest out;
  out.target = strutil::ToLower(std::string_view(req.target().data(), req.target().size()));
  // Beast holds version 1.1 as 11, so dividing by ten leaves the major number. A declared length
  // of 0 passes.
  bool ok = req.method_string() == "CONNECT" &&
            !(parser.content_length() && *parser.content_length() > 0) &&
            req.find(http::field::transfer_encoding) == req.end() && req.version() / 10 == 1 &&
            !out.target.empty() && out.target.find_first_of("/?#@") == std::string::npos;
  if (!ok) out.code = kBadRequest;
  return out;
}

void ConfigureHeadParser(http::request_parser<http::empty_body>* parser) {
  parser->header_limit(kHeadLimit);
  // The body is never read; its declared length only decides the verdict.
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser->eager(false);
}

ConnectRequest ReadConnect(std::string_view head) {
  if (head.size() > kHeadLimit) head = head.substr(0, kHeadLimit);
  http::request_parser<http::empty_body> parser;
  ConfigureHeadParser(&parser);
  boost::system::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_header_done() && used < head.size()) {
    size_t n = parser.put(boost::asio::buffer(head.data() + used, head.size() - used), ec);
    // A call that takes nothing and reports no error would otherwise repeat forever.
    if (n == 0 && !ec) break;
    used += n;
  }
  // An unfinished head gives an empty target, which DescribeTarget leaves out of the entry.
  if (ec || !parser.is_header_done()) return ConnectRequest{"", kBadRequest};
  return CheckConnect(parser);
}

// Writes a target as it stands only when it is in state.allowed. For a refused "example.com:8443"
// the entry gets Port "8443", the first 12 hex digits of the hash of "example.com" and length 11,
// so one host hashes alike on every port. Text that does not split is hashed whole.
void DescribeTarget(const ProxyState& state, std::string_view target, Entry* e) {
  if (target.empty()) return;
  if (state.allowed.count(std::string(target)) != 0) {
    e->Target = std::string(target);
    return;
  }
  std::string host, port;
  std::string_view hashed = target;
  if (SplitHostPort(target, &host, &port)) {
    hashed = host;
    if (CanonicalPort(port, 65535)) e->Port = port;
  }
  e->RefusedSHA256 = digest::Sha256Hex(hashed).substr(0, 12);
  e->RefusedLength = static_cast<int>(hashed.size());
}

}  // namespace zv::egress
