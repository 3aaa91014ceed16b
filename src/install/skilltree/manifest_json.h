// The JSON form of entries and manifests, in which the skill store writes
// and reads them: an entry is {"path", "mode", "size", "sha256"} and a
// manifest {"schema", "digest", "modeSource", "files"}, every member always
// written. An entry's kind, archive records and refusal reason never appear.
#pragma once

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/skilltree/tree.h"

namespace zv::skilltree {

json::Value EntryJSON(const Entry& entry);
json::Value ManifestJSON(const Manifest& manifest);

// Reads the members back (others are ignored). The values are not validated
// as a tree; Build does that. A manifest of another schema is refused.
Result<Entry> EntryFromJSON(const json::Value& v);
Result<Manifest> ManifestFromJSON(const json::Value& v);

}  // namespace zv::skilltree
