// The small conversions every vault bridge object shares: the one time
// format of their documents, the reading of a request document's members,
// and the exec scope to and from its document.
//
// Request members are read leniently, as the page's JSON binding does: a
// missing member is its zero value, and a member of the wrong type is an
// error naming it, so a malformed request never runs half an operation.
// Secret values and passphrases are read into wiped buffers by their
// callers; nothing here trims a string it was not asked to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "secrets/secrets/exectarget.h"
#include "secrets/secrets/profile.h"

namespace zv::api {

// "" for the unset time, else UTC RFC 3339 to the second with a "Z"; the
// fraction is dropped, never rounded.
std::string FormatSecretTime(secrets::Time t);

// The i-th argument as a request object: null or missing is an empty
// object; anything but an object is an error naming the method. The
// object is the caller's argument itself, so a secret in it is not copied.
Result<const json::Object*> RequestArg(const json::Array& args, size_t i, std::string_view method);

// One member of a request: missing or null gives the zero value.
Result<std::string> MemberString(const json::Object& o, std::string_view key);
Result<bool> MemberBool(const json::Object& o, std::string_view key);
Result<int64_t> MemberInt(const json::Object& o, std::string_view key);
Result<std::vector<std::string>> MemberStrings(const json::Object& o, std::string_view key);

// The document of an exec scope, or none for the empty target.
std::optional<json::Value> ExecScopeToDTO(const secrets::ExecTarget& t);
// The target a page sent (missing or null: the empty target). The hash is
// trimmed and lower-cased; all three members must be set and the hash a
// full fingerprint.
Result<secrets::ExecTarget> ExecTargetFromDTO(const json::Value* v);

}  // namespace zv::api
