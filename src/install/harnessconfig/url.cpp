/*
 * Splits URL text into its parts and decodes percent escapes and web queries. ParseURL cuts from
 * the outside in: fragment, scheme, query, authority, then path, so that a delimiter inside a
 * later part is not mistaken for an earlier one. Splitting comes before decoding throughout, which
 * keeps an escaped delimiter as plain data. The strict and lenient query readings share one loop
 * and differ in whether a bad piece ends it.
 */
#include "install/harnessconfig/url.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::harnessconfig {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that IsHex has accepted; whatever is not a digit or a lower-case letter is
// computed as "A" to "F".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parse {}: {}", strutil::Quote(text), reason));
}

// Characters a host may hold besides letters, digits and bytes above ASCII.
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    // Let through here because CheckHost decodes the host afterwards and refuses a malformed
    // escape there.
    case '%':
      return true;
    default:
      return false;
  }
}

// Characters user information may hold unescaped.
bool UserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case ':':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
    // The authority is split at its last "@", so an earlier one belongs to the user information.
    case '@':
      return true;
    default:
      return false;
  }
}

// The text must begin with ":", which is skipped. A ":" with nothing after it passes as an empty
// port.
Error CheckPort(std::string_view text, std::string_view port_with_colon) {
  for (char c : port_with_colon.substr(1))
    if (!IsDigit(c))
      return ParseError(text,
                        fmt::format("invalid port {} after host", strutil::Quote(port_with_colon)));
  return {};
}

// A bracketed host is handled first because the colons of an IPv6 literal are not port separators;
// for "[::1]:80" only ":80" after the bracket is checked as a port.
Error CheckHost(std::string_view text, std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return ParseError(text, "invalid port " + strutil::Quote(rest) + " after host");
      ZV_TRY_STATUS(CheckPort(text, rest));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    ZV_TRY_STATUS(CheckPort(text, host.substr(colon)));
  }
  for (char c : host)
    if (!HostChar(c))
      return ParseError(text, fmt::format("invalid character {} in host name",
                                          strutil::Quote(std::string(1, c))));
  // Decoded only to find bad escapes. The result is dropped, and ParsedURL keeps the host as
  // written.
  auto decoded = Unescape(host, false);
  if (!decoded.ok()) return ParseError(text, decoded.error().Message());
  return {};
}

}  // namespace

// Decodes in one pass and never rereads its output, so "%2541" gives "%41" and not "A".
Result<std::string> Unescape(std::string_view s, bool query_mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": in "%4" the index 0 + 2 reaches the size 2 and fails,
      // while "%41" passes and gives 4 * 16 + 1 = 65, the letter "A".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Error::New(fmt::format("invalid URL escape {}", strutil::Quote(bad)));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && query_mode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ParsedURL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // The count excludes both brackets: in "[::1]" the closing one is at 4, so three characters
    // from position 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return ParseError(text, "invalid control character in URL");

  ParsedURL u;
  std::string_view rest = text;
  // The fragment goes first, so a "?", "/" or "@" after the "#" cannot affect the other parts.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag.ok()) return ParseError(text, frag.error().Message());
    u.fragment = std::move(frag).value();
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so the scan ends with the scheme empty and the text
      // is read as a relative reference. Other characters, such as "/", end it at the break below.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = strutil::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Kept undecoded, since an escaped "&" or "=" must not split the query when it is read later.
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Without a leading "/" the text is either opaque, when a scheme was found, or a relative path.
  // The opaque case returns early with host and path empty, but with the query and fragment
  // already filled in.
  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    // Reached when the scheme scan gave up before the colon, as with "1a:b/c", where the leading
    // digit ends it.
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return ParseError(text, "first path segment in URL cannot contain colon");
  }

  // Two slashes open an authority even without a scheme. Three open one only after a scheme, where
  // the host is then empty and the path starts at the third slash; without a scheme, "///x" is
  // wholly a path.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host = authority.substr(at + 1);
      for (char c : info)
        if (!UserinfoChar(c)) return ParseError(text, "net/url: invalid userinfo");
      u.has_userinfo = true;
      std::string_view user = info;
      // The first colon separates the name from the password, so "a:b:c" gives the name "a" and
      // the password "b:c".
      if (size_t colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        auto pw = Unescape(info.substr(colon + 1), false);
        if (!pw.ok()) return ParseError(text, pw.error().Message());
        u.has_password = true;
        u.password = std::move(pw).value();
      }
      auto name = Unescape(user, false);
      if (!name.ok()) return ParseError(text, name.error().Message());
      u.username = std::move(name).value();
    }
    ZV_TRY_STATUS(CheckHost(text, host));
    u.host = std::string(host);
  }

  // By now rest holds only the path, as the other parts have been cut off.
  auto path = Unescape(rest, false);
  if (!path.ok()) return ParseError(text, path.error().Message());
  u.path = std::move(path).value();
  return u;
}

namespace {

// Reads the pieces of a query; stops at the first bad piece when strict.
Error ReadQuery(std::string_view raw, bool strict, QueryPairs* out) {
  Error first;
  size_t start = 0;
  // Setting start to size + 1 after the last piece ends the loop; a start equal to the size means
  // the text ended in "&" or was empty, and gives an empty piece that is skipped.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view piece =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    // Tested on the raw piece, so an escaped "%3B" is accepted and decodes to a semicolon.
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      if (strict) return first;
      continue;
    }
    if (piece.empty()) continue;
    std::string_view key = piece, value;
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k.ok() || !v.ok()) {
      if (!first) first = k.ok() ? v.error() : k.error();
      if (strict) return first;
      continue;
    }
    out->emplace_back(std::move(k).value(), std::move(v).value());
  }
  // In the lenient reading this is the first error met, though the good pieces on both sides of it
  // are already in out.
  return first;
}

}  // namespace

Result<QueryPairs> ParseQuery(std::string_view raw) {
  QueryPairs pairs;
  if (Error err = ReadQuery(raw, true, &pairs)) return err;
  return pairs;
}

QueryPairs QueryValues(std::string_view raw) {
  QueryPairs pairs;
  (void)ReadQuery(raw, false, &pairs);
  return pairs;
}

}  // namespace zv::harnessconfig
