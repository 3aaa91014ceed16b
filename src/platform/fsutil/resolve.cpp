#include "platform/fsutil/resolve.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/pathx/pathx.h"

namespace zv::fsutil {

Result<std::string> Realpath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return NewPathError("realpath", path, Errno(errno));
  std::string out(r);
  std::free(r);
  return out;
}

const Error& ErrNoExistingAncestor() {
  static const Error e = Error::Sentinel("no existing ancestor");
  return e;
}

Result<ResolvedTail> ResolveMissingTail(const std::string& path, const PathResolver& resolve,
                                        const WalkPast& walk_past) {
  std::vector<std::string> parts;  // the resolved ancestor, then the missing names
  std::string cur = path;
  for (;;) {
    Result<std::string> r = resolve(cur);
    if (r.ok()) {
      ResolvedTail out{cur, *r, *r};
      if (!parts.empty()) {
        parts.push_back(*r);
        std::vector<std::string> ordered(parts.rbegin(), parts.rend());
        out.path = pathx::JoinAll(ordered);
      }
      return out;
    }
    if (!walk_past(r.error())) return r.error();
    const std::string parent = pathx::Dir(cur);
    if (parent == cur) return ErrNoExistingAncestor();
    parts.push_back(pathx::Base(cur));
    cur = parent;
  }
}

}  // namespace zv::fsutil
