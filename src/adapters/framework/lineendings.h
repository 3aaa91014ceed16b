// Line-ending-tolerant ownership hashes.
//
// Emitters prove they own a runtime file by comparing the SHA-256 of its
// bytes with the hash recorded when they wrote it. Git on Windows with
// core.autocrlf=true checks LF files out with CRLF line endings, so an
// otherwise unchanged file stops matching. These helpers compare contents
// with line endings ignored, match a content against recorded hashes with
// that tolerance, and keep a per-directory record
// (<dir>/.zolvane/line-ending-hashes.json) mapping the hash of a CRLF
// content to the hash of its LF form.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"

namespace zv::framework {

// Raw-content SHA-256 (as found, with CRLF) to the SHA-256 of its LF form.
using LineEndingHashes = std::map<std::string, std::string>;

// The record's path relative to its directory.
inline constexpr std::string_view kLineEndingHashesFile = ".zolvane/line-ending-hashes.json";

// The content with every CRLF pair turned into LF, and whether anything
// changed. A lone CR stays.
std::pair<std::string, bool> LFNormalized(std::string_view content);

// Byte-equal, or equal once both are LF-normalised.
bool EqualIgnoringLineEndings(std::string_view a, std::string_view b);

using HashFunc = std::function<std::string(std::string_view)>;
using HashAccept = std::function<bool(const std::string& hash)>;

// Records hash(content) -> hash(LF form) when the content holds CRLF; an
// absent map (nullptr) or an LF-only content changes nothing.
void Note(LineEndingHashes* hashes, std::string_view content, const HashFunc& hash);

struct RecordedHash {
  std::string Hash;
  bool Tolerated = false;  // line-ending tolerance was needed to find it
};

// The hash of content that `accept` recognises, trying in turn: the raw
// hash; the hash of the LF form; each present alternate content (not
// byte-equal to content) that equals it ignoring line endings; and the
// smallest recorded raw hash whose LF hash is the content's. Without a
// match, the raw hash, not tolerated.
RecordedHash OwnershipHashRecorded(std::string_view content, const HashFunc& hash,
                                   const HashAccept& accept, const LineEndingHashes& hashes,
                                   const std::vector<std::optional<std::string_view>>& alternates);

// The merged valid entries of the records of dirs, later directories winning.
// Missing, linked, unreadable, malformed and foreign-version records add
// nothing; this never fails.
LineEndingHashes ReadLineEndingHashes(const std::vector<std::string>& dirs);
// The merged records of every sub-directory of parent, in name order.
LineEndingHashes ReadLineEndingHashesUnder(const std::string& parent);
// The records of the lifecycle directory's siblings, overlaid by its own.
LineEndingHashes ReadLifecycleLineEndingHashes(const std::string& lifecycle_dir);

// Merges entries into dir's record, writing only when an entry is new or
// changed. Entries are never removed. Failures read "line-ending record: ...".
Status WriteLineEndingHashes(const std::string& dir, const LineEndingHashes& entries);

}  // namespace zv::framework
