// The revoked-keys file: key ids the registry has revoked, kept in the
// registry cache across runs. Ids are only ever added, never removed, so a
// revocation learnt once holds even when the registry cannot be reached.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::vendrasource {

inline constexpr std::string_view kRevokedFile = "revoked-keys.json";
inline constexpr std::string_view kRevokedSchema = "zolvane.vendra-revoked-keys/v1";
inline constexpr int64_t kMaxRevokedBytes = 1048576;

// The ids stored in cacheDir's file, sorted; none when the file or the
// directory is missing. A link on the way, an oversized or malformed file
// fail.
Result<std::vector<std::string>> LoadRevoked(const std::string& cacheDir);

// Adds ids to the file under its lock, re-reading it there so that writers
// in other processes never lose each other's ids. A malformed file is
// replaced by one holding the given ids.
Status PersistRevoked(const ctx::Context& ctx, const std::string& cacheDir, const std::vector<std::string>& ids);

}  // namespace zv::vendrasource
