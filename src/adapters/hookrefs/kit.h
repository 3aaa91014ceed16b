// What hook loading needs of a kit and of the source it is read from: the
// kit's name, its parent and its "hooks" export, and read access to kit
// files. The kit loader's own records plug in here through KitRef and an
// implementation of KitSource (with the optional abilities it has).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hookrefs {

// The text of the error every invalid kit identifier wraps.
const Error& ErrInvalidKitID();
// A kit identifier is not empty and matches ^[a-z0-9-]+$; otherwise the
// error reads "invalid kit id: must match ^[a-z0-9-]+$: \"<id>\"".
Status ValidateKitID(std::string_view id);

// The parts of a loaded kit that hook loading reads.
struct KitRef {
  std::string Name;
  std::string Extends;  // the parent kit's identifier; blank for none
  // The value stored under "hooks" in the kit's exports, as decoded from
  // kit.yaml; null when the kit exports no hooks. In a well-formed kit it is
  // a sequence of mappings with text members "name" and "path", where a path
  // ending in "/" names a folder.
  json::Value HooksExport;
};

// Read access to the files of kits. Paths are kit-relative with "/"
// separators; implementations refuse unsafe paths (empty, absolute, with a
// drive letter or ".." traversal) and paths that resolve outside the kit.
class KitSource {
 public:
  virtual ~KitSource() = default;
  // True when the path exists in the kit (folders too, links followed).
  virtual Result<bool> Exists(const ctx::Context& ctx, const std::string& kit,
                              const std::string& path) const = 0;
  // The whole file.
  virtual Result<std::string> Read(const ctx::Context& ctx, const std::string& kit,
                                   const std::string& path) const = 0;
  // For each path, in order, the bytes Read gives when a regular file (no
  // link) is there and the source can read it in a faster pass over many
  // files; nothing for any other path, which the caller asks about the
  // usual way. This default knows no faster pass and gives nothing.
  virtual std::vector<std::optional<std::string>> ReadRegularFiles(
      const ctx::Context& ctx, const std::string& kit, const std::vector<std::string>& paths) const;
};

// Optional ability: telling regular files (links followed) from the rest.
class RegularFileChecker {
 public:
  virtual ~RegularFileChecker() = default;
  virtual Result<bool> IsRegularFile(const ctx::Context& ctx, const std::string& kit,
                                     const std::string& path) const = 0;
};

// Optional ability: walking a folder. The callback sees every regular file
// below the folder (one trailing "/" of dir is ignored) in lexical order, as
// a kit-relative "/" path; a callback failure ends the walk and is returned
// unchanged.
class DirWalker {
 public:
  virtual ~DirWalker() = default;
  using Visit = std::function<Status(const std::string& path)>;
  virtual Status WalkDir(const ctx::Context& ctx, const std::string& kit, const std::string& dir,
                         const Visit& visit) const = 0;
};

}  // namespace zv::hookrefs
