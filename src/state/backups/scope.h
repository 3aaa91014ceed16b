// The restore scope: the fixed set of places a snapshot may write back to,
// and the canonical paths every test of it runs on.
//
// Canonical means absolute, clean, with every link in the existing part of
// the path resolved and the missing rest appended. The scope holds the
// Claude Code home and its plugins folder, the product home and its skills
// folder, the Codex home, and three single files.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/result.h"

namespace zv::backups {

struct ScopeDir {
  std::string abs;
  std::string prefix;
};
struct ScopeFile {
  std::string abs;
  std::string prefix;
};
struct RestoreScope {
  std::vector<ScopeDir> roots;  // NOLINT(readability-identifier-naming)
  std::vector<ScopeFile> files;  // NOLINT(readability-identifier-naming)
};

// The canonical form of any path (relative paths against the working
// directory). Fails with "no existing ancestor for <path>" when nothing of
// it exists.
Result<std::string> CanonicalRestorePath(std::string_view path);
// The canonical form of a file destination: the links of its folder are
// resolved, its last element is kept as it is, so a link planted at a
// destination is itself what a restore replaces or removes, never the file
// it points to.
Result<std::string> CanonicalDestinationPath(std::string_view path);

// canonicalDestinationPath for many paths, each folder resolved once. The
// files of a snapshot share few folders, and resolving one looks at every
// element of its path; the folders are taken to stay put while one resolver
// is in use.
class DestinationResolver {
 public:
  Result<std::string> Canonical(std::string_view path);

 private:
  std::unordered_map<std::string, std::string> folders_;  // absolute -> canonical
};
// The scope in its fixed order, canonical. The four rows of the default
// snapshot scope must resolve; the others are dropped when the user home is
// unknown. Formerly `restoreScope`.
Result<RestoreScope> ResolveRestoreScope();
// The same lists with canonical paths ("backups: resolve restore directory
// <p>: ..." / "backups: resolve restore file <p>: ...").
Result<RestoreScope> CanonicalRestoreScope(RestoreScope raw);

// The path lies at or below one of the scope's directories (files are not
// considered). Never fails: any error gives false.
bool PathInRestoreScope(std::string_view path);
bool PathInScopeDirs(std::string_view path, const std::vector<ScopeDir>& roots);

// Whether `path` lies strictly inside `root` (lexically, both cleaned).
bool StrictlyInside(std::string_view root, std::string_view path);

// No error when the canonical destination equals a scope file or lies
// strictly inside a scope root; otherwise a corrupt error ("src_abs not
// absolute: ..." / "src_abs outside snapshot scope: ...").
Error AssertCanonicalSrcInScope(std::string_view dest, const std::vector<ScopeDir>& roots,
                                const std::vector<ScopeFile>& files);
// The folder below which a restore may write dest: a scope file's parent,
// else the longest scope root dest lies strictly inside.
Result<std::string> AuthorityRootForDestination(std::string_view dest,
                                                const std::vector<ScopeDir>& roots,
                                                const std::vector<ScopeFile>& files);

}  // namespace zv::backups
