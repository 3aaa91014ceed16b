// The URL reading the harness configuration needs to validate MCP server
// endpoints and to show them without their secrets: the parts of a URL as
// web browsers and HTTP clients split them, with the scheme lower-cased and
// the path percent-decoded, and the strict and lenient readings of a web
// query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::harnessconfig {

struct ParsedURL {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // what follows "scheme:" when no "/" follows
  bool has_userinfo = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;   // decoded
  std::string host;       // as written, port included
  std::string path;       // decoded
  std::string raw_query;  // as written, without "?"
  std::string fragment;   // decoded

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

// Reads an absolute or relative URL reference. Refused: control characters,
// a ":" first, a colon in the first segment of a relative path, an invalid
// percent escape in the user information, host, path or fragment, invalid
// host characters and a port that is not decimal digits. Errors read
// `parse "<text>": <reason>`.
Result<ParsedURL> ParseURL(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The strict reading of a web query: pieces split at "&" (empty ones
// skipped), each split at its first "=" and percent-decoded with "+" as a
// space. A piece holding ";" or a bad escape fails the whole query.
Result<QueryPairs> ParseQuery(std::string_view raw);
// The lenient reading: the pieces that read, in order; the others dropped.
QueryPairs QueryValues(std::string_view raw);

// Percent-decoding; query mode also turns "+" into a space.
Result<std::string> Unescape(std::string_view s, bool query_mode);

}  // namespace zv::harnessconfig
