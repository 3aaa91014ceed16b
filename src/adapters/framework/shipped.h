// Hook runtime files that earlier releases shipped. An install may have
// left such a file in a Claude home without naming it in any ownership
// record; the write policy recognises it by its digest in the table of
// shipped versions and may then replace it after a recovery snapshot.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::framework {

// The digests of every shipped version of each hook runtime path.
struct ShippedHookRuntimeHashes {
  int64_t SchemaVersion = 0;
  std::map<std::string, std::vector<std::string>> Files;
};

// A path under hooks/ (backslashes and surrounding blanks tolerated) other
// than hooks/hooks.json and outside test and fixture folders.
bool IsShippedHookRuntimePath(std::string_view path);

// The hash of what the emitter's scrub writes for the file: the normalised
// text of a text file, the raw bytes otherwise.
std::string ShippedHookRuntimeHash(std::string_view path, std::string_view data);

// Strict: only schemaVersion (must be 1) and files; clean hook runtime paths;
// 64 lower-case hexadecimal digits per digest.
Result<ShippedHookRuntimeHashes> ParseShippedHookRuntimeHashes(std::string_view data);

// Whether the table of shipped versions holds hash for the (cleaned) path.
// The table is parsed once; a table that does not parse knows nothing.
bool EmbeddedShippedHookRuntimeVersion(std::string_view path, const std::string& hash);

// The path rule and the lookup together.
bool IsShippedHookRuntimeVersion(std::string_view path, const std::string& hash);

// The table text carried in the executable.
std::string_view EmbeddedShippedHookRuntimeTable();

// Replaces the table the lookup uses with the parse of data (an empty
// table when it does not parse); returns nothing. For tests.
void SetShippedHookRuntimeTableForTesting(std::string_view data);
// Back to the embedded table.
void ResetShippedHookRuntimeTableForTesting();

}  // namespace zv::framework
