// The text of the access-control state files (grants, trust pins, the
// caller fingerprint cache): JSON with two-space indentation and no HTML
// escaping, as people read them, and the integrity seal they carry.
//
// The seal is an "integrity" member, "hmac-sha256:" and the hex HMAC of the
// document's compact encoding without that member, under the home's state
// key (<home>/secrets/state.key: 32 random bytes, 0600), so the files stay
// readable while a hand edit (a moved expiry, an added grant row, a path
// appended to a pin, a cache entry for another binary) no longer matches.
//
// A file from a build before the seal has no member. It is read as it is
// while the home has no state key, or when its inode last changed before
// the key was made (a file the earlier build wrote); the next write seals
// it. An unsealed file changed after the key existed is refused.
#pragma once
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::secrets {

std::string EncodeStateFile(const json::Value& doc, bool trailing_newline = false);

inline constexpr std::string_view kIntegrityMember = "integrity";

// "secrets: state file fails its integrity check"
const Error& ErrStateTampered();

// The state key of the home whose secrets folder is `secrets_dir`.
std::string StateKeyPath(const std::string& secrets_dir);

// The document with its seal, the key made first when the home has none.
Result<json::Value> SealStateDocument(const std::string& secrets_dir, json::Value doc);

// Checks the seal of a document read from `path` and takes the member out.
// Refusals wrap ErrStateTampered and name the file and `what` it holds.
Error CheckStateDocument(const std::string& secrets_dir, json::Value& doc, const std::string& path,
                         std::string_view what);

}  // namespace zv::secrets
