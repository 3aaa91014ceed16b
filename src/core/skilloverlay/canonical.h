// The canonical JSON of overlay documents and the digests that name them.
//
// The member order and string form are those of the JSON Canonicalization
// Scheme (RFC 8785): members by their names as UTF-16 code units, strings
// escaped only where JSON demands it. Numbers are integers only: a document
// that carries a fraction or exponent has no canonical form here, so two
// writers can never disagree about how a number is spelled. The ordering and
// escaping are the registry's canonical writer's (core/vendrasource); the
// number rule is this package's own.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skilloverlay {

// The canonical text of v: no white space, no trailing newline. Text that is
// not valid UTF-8 has each invalid byte run replaced by U+FFFD first.
Result<std::string> CanonicalJSON(const json::Value& v);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of
// CanonicalJSON(v). Not the frame's short digest of raw bytes.
Result<std::string> CanonicalDigest(const json::Value& v);

// "sha256:" and the hex SHA-256 of bytes.
std::string PrefixedSha256(std::string_view bytes);

// True when s is "sha256:" and exactly 64 characters of 0-9 and a-f.
bool IsTreeDigest(std::string_view s);

}  // namespace zv::skilloverlay
