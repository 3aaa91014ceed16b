// Skill tree manifests: the canonical list of a skill tree's regular files and
// the SHA-256 digest ("sha256:<64 hex>") that names a skill release.
//
// Two ways lead in: Build, over entries the caller listed (an archive, a
// decoded file list, an in-memory tree), and FromDir (walk.h), over a
// directory on disk. Both end in BuildListed, so every source of a tree is
// validated and hashed alike.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/skilltree/errors.h"

namespace zv::skilltree {

inline constexpr std::string_view kSchema = "zolvane.skill-tree/v1";
inline constexpr std::string_view kModeRegular = "100644";
inline constexpr std::string_view kModeExecutable = "100755";
inline constexpr std::string_view kModeSourceRecorded = "recorded";
inline constexpr std::string_view kModeSourceAssumed = "assumed";

// The kind of a listed entry.
enum class EntryKind : uint8_t {
  KindFile = 0,          // regular file: the only kind a manifest holds
  KindSymlink = 1,       // symbolic link (or any name-surrogate reparse point)
  KindHardLink = 2,      // hard link (archives only)
  KindOther = 3,         // device, pipe, socket, unrecognised type
  KindDir = 4,           // directory
  KindGlobalHeader = 5,  // a PAX global header of an archive
};
using enum EntryKind;

// One listed entry. In JSON only path, mode, size and sha256 appear.
struct Entry {
  std::string Path;    // tree-relative, "/"-separated; an archive directory may end in "/"
  std::string Mode;    // "100644" or "100755"
  int64_t Size = 0;    // content length in bytes
  std::string SHA256;  // 64 lower-case hex digits
  EntryKind Kind = KindFile;
  std::map<std::string, std::string> PAXRecords;  // archive entries only
  std::string reason;                             // why a special entry is refused; empty otherwise

  bool operator==(const Entry&) const = default;
};

// The result of a successful build.
struct Manifest {
  std::string Schema;        // always kSchema
  std::string Digest;        // "sha256:" and 64 lower-case hex digits
  std::string ModeSource;    // "recorded" or "assumed"; not part of the digest
  std::vector<Entry> Files;  // regular files sorted by path
};

// Size and count limits of one tree.
struct Limits {
  int64_t maxEntries;    // listed entries of any kind, noise included
  int64_t maxFiles;      // regular files, noise included
  int64_t maxFileBytes;  // one regular file
  int64_t maxTreeBytes;  // all regular files together
};
extern const Limits defaultLimits;

// 64 "0" characters: the digest of entries whose content was not read.
inline constexpr std::string_view zeroSHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Validates the entries and names them by their digest. The caller's list is
// not changed. Failures are skilltree::Error values (errors.h).
Result<Manifest> Build(const std::vector<Entry>& entries);

// The shared core of Build and the directory walk: listedCount is the number
// of entries the source listed or visited, modeSource "recorded" or "assumed".
// Formerly buildListed.
Result<Manifest> BuildListed(const std::vector<Entry>& entries, int64_t listedCount,
                             const Limits& limits, std::string_view modeSource);

// The canonical text of a manifest's files (sorted here; input order does not
// matter). The schema line is always kSchema.
// Formerly serialize.
std::string Serialize(const Manifest& manifest);
// "sha256:" and the hex SHA-256 of text.
std::string DigestOf(std::string_view text);

// The fields of an archive header that tree building reads.
struct TarHeader {
  char Typeflag = 0;
  std::string Name;
  int64_t Mode = 0;
  std::map<std::string, std::string> PAXRecords;
};
// The kind of an archive entry from its type flag and name.
EntryKind TarEntryKind(const TarHeader& header);
// The Mode text of a regular-file header: "100644", "100755", or "0" and the
// header's mode in octal (which validation refuses).
std::string HeaderMode(const TarHeader& header);

// Lower-case hex of bytes.
std::string HexLower(const unsigned char* data, size_t n);
// True when s is exactly 64 characters of 0-9 and a-f.
// Formerly isLowerHex64.
bool IsLowerHex64(std::string_view s);
// Byte order of paths: unsigned bytes, a proper prefix first.
bool PathLess(const std::string& a, const std::string& b);

}  // namespace zv::skilltree
