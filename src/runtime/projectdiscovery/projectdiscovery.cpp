/*
 * Finds the project that contains a folder by walking up from it until a level holds a
 * .zolvane/ownership.json file. The folder of the nearest such file is returned, so a nested
 * project wins over the one around it.
 */
#include "runtime/projectdiscovery/projectdiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/pathx/pathx.h"

namespace zv::projectdiscovery {

const Error& ErrNoProject() {
  static const Error e = Error::Sentinel("projects: no ZV project found");
  return e;
}

Result<std::string> Discover(const ctx::Context& ctx, const std::string& dir) {
  if (Error e = ctx.Err()) return e;
  if (dir.empty()) return Error::New("projects: empty dir");
  std::string cur = dir;
  if (!pathx::IsAbs(cur)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("projects: resolve abs: {}", std::string("cannot read the working directory"));
    cur = pathx::Join({buf, cur});
  }
  cur = pathx::Clean(cur);
  for (;;) {
    struct stat st {};
    std::string manifest = pathx::Join({cur, ".zolvane", "ownership.json"});
    // stat follows links, so a symlink to a regular file counts, while a directory of that name
    // does not.
    if (::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cur;
    std::string parent = pathx::Dir(cur);
    struct stat pst {};
    // The root is its own parent, which ends the walk.
    if (parent == cur || ::stat(parent.c_str(), &pst) != 0) return ErrNoProject();
    cur = parent;
  }
}

}  // namespace zv::projectdiscovery
