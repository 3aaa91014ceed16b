// Kit identifiers and the read-only view of a kits directory.
//
// Every reader of kit content goes through a Source: a kits directory in
// which each kit is one folder named by its kit id, addressed by kit id and
// kit-relative path (forward slashes), never by a raw file-system path, so
// every caller gets the same confinement rules. The optional abilities
// (bounded reads, directory walks, file-type checks) are separate contracts
// a caller tests for with dynamic_cast before use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::kitsource {

// "invalid kit id: must match ^[a-z0-9-]+$"
const Error& ErrInvalidKitID();
// "invalid relPath: must be clean, relative, and contain no '..' segments"
const Error& ErrInvalidRelPath();
// "path escape: resolved path is outside kit source root"
const Error& ErrPathEscape();
// The identity of a bounded read's "exceeds <n>-byte read limit" refusal
// (its text is not part of the message), so a caller can tell an oversized
// file from other read failures.
const Error& ErrReadLimit();

// True when id is non-empty and every byte is a-z, 0-9 or '-'.
bool IsValidKitID(std::string_view id);

// The name of a kit: its folder under the kits directory and the `name` of
// its kit.yaml.
class KitID {
 public:
  KitID() = default;
  KitID(std::string id) : id_(std::move(id)) {}  // NOLINT: a kit id is text
  KitID(std::string_view id) : id_(id) {}        // NOLINT
  KitID(const char* id) : id_(id) {}             // NOLINT

  const std::string& str() const { return id_; }
  bool empty() const { return id_.empty(); }
  // No error for a valid id; otherwise "<ErrInvalidKitID>: <quoted id>".
  Error Validate() const;

  bool operator==(const KitID& o) const = default;
  auto operator<=>(const KitID& o) const = default;

 private:
  std::string id_;
};

class Source {
 public:
  virtual ~Source() = default;
  // Whether anything (file or directory) is at the kit-relative path.
  virtual Result<bool> Exists(const ctx::Context& ctx, const KitID& kit,
                              std::string_view rel_path) const = 0;
  // The kit ids of the source.
  virtual Result<std::vector<KitID>> List(const ctx::Context& ctx) const = 0;
  // The whole file.
  virtual Result<std::string> Read(const ctx::Context& ctx, const KitID& kit,
                                   std::string_view rel_path) const = 0;
};

class BoundedReader {
 public:
  virtual ~BoundedReader() = default;
  // The file, refused when it holds more than limit bytes.
  virtual Result<std::string> ReadBounded(const ctx::Context& ctx, const KitID& kit,
                                          std::string_view rel_path, int64_t limit) const = 0;
};

// Called with one kit-relative path; an error ends the walk.
using WalkFunc = std::function<Error(const std::string& rel_path)>;

class DirWalker {
 public:
  virtual ~DirWalker() = default;
  // Calls fn for every file below the kit-relative directory, depth first
  // in byte order of names.
  virtual Error WalkDir(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                        const WalkFunc& fn) const = 0;
};

// Called with one kit-relative path and what reading the whole file gave;
// an error ends the walk.
using ReadWalkFunc =
    std::function<Error(const std::string& rel_path, Result<std::string> data)>;

class DirReader {
 public:
  virtual ~DirReader() = default;
  // Walks as DirWalker::WalkDir does and reads each file found as
  // Source::Read would: the same paths in the same order, each with the
  // bytes or the error Read gives for it.
  virtual Error WalkDirRead(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                            const ReadWalkFunc& fn) const = 0;
};

// A kit folder held open for walks of the folders directly inside it.
class HeldDir {
 public:
  virtual ~HeldDir() = default;
  // What DirReader::WalkDirRead gives for the same kit and folder: the same
  // paths in the same order, each with the same bytes or error, and the
  // same error for a folder that cannot be walked. A folder directly inside
  // the held one is opened through it; any other is walked as before.
  virtual Error WalkDirRead(const ctx::Context& ctx, const KitID& kit, std::string_view dir,
                            const ReadWalkFunc& fn) const = 0;
};

class DirHolder {
 public:
  virtual ~DirHolder() = default;
  // The kit-relative folder dir held open, so that walking many folders in
  // it neither looks the folder up again nor resolves each one by path;
  // nullptr when it cannot be held (missing, not a folder, outside the
  // source, a cancelled context), and the caller walks as before.
  virtual std::unique_ptr<HeldDir> HoldDir(const ctx::Context& ctx, const KitID& kit,
                                           std::string_view dir) const = 0;
};

class RegularFilesReader {
 public:
  virtual ~RegularFilesReader() = default;
  // For each kit-relative path, in order, the bytes Read gives for it when
  // a regular file (no link) is there and could be read in one step;
  // nothing for every other path (missing, a link, a folder, a refused
  // name, a failed read, a cancelled context), which the caller then asks
  // about one by one to get Read's answer.
  virtual std::vector<std::optional<std::string>> ReadRegularFiles(
      const ctx::Context& ctx, const KitID& kit, const std::vector<std::string>& rel_paths) const = 0;
};

class RegularFileChecker {
 public:
  virtual ~RegularFileChecker() = default;
  // Whether a regular file is at the path; a missing path is an error.
  virtual Result<bool> IsRegularFile(const ctx::Context& ctx, const KitID& kit,
                                     std::string_view rel_path) const = 0;
};

class ModeReader {
 public:
  virtual ~ModeReader() = default;
  // Whether the file's owner may run it (a skill's helper script, say), so
  // that a copy of it can stay runnable.
  virtual Result<bool> IsOwnerExecutable(const ctx::Context& ctx, const KitID& kit,
                                         std::string_view rel_path) const = 0;
};

// The abilities of a source, or nullptr when it lacks one.
inline const BoundedReader* AsBoundedReader(const Source& s) {
  return dynamic_cast<const BoundedReader*>(&s);
}
inline const DirWalker* AsDirWalker(const Source& s) { return dynamic_cast<const DirWalker*>(&s); }
inline const DirReader* AsDirReader(const Source& s) { return dynamic_cast<const DirReader*>(&s); }
inline const DirHolder* AsDirHolder(const Source& s) { return dynamic_cast<const DirHolder*>(&s); }
inline const RegularFilesReader* AsRegularFilesReader(const Source& s) {
  return dynamic_cast<const RegularFilesReader*>(&s);
}
inline const RegularFileChecker* AsRegularFileChecker(const Source& s) {
  return dynamic_cast<const RegularFileChecker*>(&s);
}
inline const ModeReader* AsModeReader(const Source& s) {
  return dynamic_cast<const ModeReader*>(&s);
}

// True when a kit-relative, slash-separated path is generated build noise
// that walks and copies of kit content leave out: __pycache__ folders,
// .pyc/.pyo files, package lock files in a skill's scripts folder, a skill's
// temp, coverage and plans folders and its coverage_output.txt. Pure text.
bool ShouldSkipGeneratedRelPath(std::string_view rel_path);

// The local-directory source over the kits directory root (links in root
// resolved; a relative root stays relative). Holds no open files and is
// usable from several threads. It remembers where each kit folder it has
// resolved leads, and uses that only while the folder's path, as given and
// as resolved, still names the same device and inode; a file is still
// resolved in full whenever it is itself a link or missing, and every
// result must lie inside the root.
Result<std::shared_ptr<const Source>> NewLocalFS(const std::string& root);

// The checks of a kit-relative path before it touches the disk: empty,
// drive-letter prefix, absolute after cleaning, climbing out with "..".
// Refusals wrap ErrInvalidRelPath and quote the path as given.
Error ValidateRelPath(std::string_view rel_path);

}  // namespace zv::kitsource
