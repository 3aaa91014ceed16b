/*
 * Checks provider names, model ids and base addresses by their text alone; no host is looked up or
 * contacted. ValidBaseURL takes an address apart by hand into scheme, host and port, and
 * NormalizeBaseURL calls it first, so its own trimming works only on an accepted address.
 */
#include "install/semanticdecision/semanticdecision.h"

#include <string>

#include <re2/re2.h>

#include "base/strutil/strutil.h"

namespace zv::semanticdecision {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return IsDigit(c) || c == '+' || c == '-' || c == '.';
}

// Four decimal octets without leading zeros, the first 127.
bool IsIPv4Loopback(std::string_view host) {
  std::vector<std::string> parts = strutil::Split(host, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p) {
      if (!IsDigit(c)) return false;
    }
    if (p.size() > 1 && p[0] == '0') return false;
    // At most three digits are left here, so the conversion can neither fail nor overflow.
    if (std::stoi(p) > 255) return false;
  }
  return parts[0] == "127";
}

}  // namespace

bool ProviderAcceptsModel(std::string_view provider, std::string_view model) {
  if (provider == "cloudflare") return model == "clef" || model == "clef-flash";
  if (provider == "redirezi" || provider == "openrouter" || provider == "openai-compatible") {
    // One leading character plus up to 127 more gives the limit of 128.
    static const RE2 kModelID("^[A-Za-z0-9][A-Za-z0-9._:/-]{0,127}$");
    return RE2::FullMatch(model, kModelID);
  }
  return false;
}

// These are the names ProviderAcceptsModel has a rule for; a new provider must be added to both.
bool KnownProvider(std::string_view provider) {
  return provider == "redirezi" || provider == "openai-compatible" || provider == "cloudflare" ||
         provider == "openrouter";
}

bool ValidBaseURL(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  if (strutil::TrimSpace(url) != url) return false;
  for (char c : url) {
    if (c == '@' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
      return false;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return false;
  }
  const std::string scheme = strutil::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // an opaque address has no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string host;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port "8080".
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = std::string(authority.substr(0, pc));
      port = authority.substr(pc + 1);
      // A second colon means an IPv6 address without brackets, such as "::1", where host and port
      // cannot be told apart.
      if (host.find(':') != std::string::npos) return false;
    } else {
      host = std::string(authority);
    }
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The scheme was lowered but the host was not, so "LOCALHOST" is refused here.
  return host == "localhost" || host == "::1" || IsIPv4Loopback(host);
}

std::string NormalizeBaseURL(std::string_view url) {
  if (!ValidBaseURL(url)) return {};
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace zv::semanticdecision
