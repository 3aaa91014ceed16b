#include "adapters/agy/roots.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "adapters/adapter/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "runtime/env/env.h"
#include "runtime/fsutil/errors.h"
#include "runtime/fsutil/file.h"

namespace zv::agy {
namespace {

std::string envTrim(const char* name) {
  return env::Trimmed(name);
}

// The user's home: on these systems the account's home is what HOME says;
// USERPROFILE covers a Windows-style environment.
std::string userHome() {
  std::string h = envTrim("HOME");
  if (h.empty()) h = envTrim("USERPROFILE");
  return h;
}

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return fsutil::NewPathError("realpath", path, fsutil::Errno(errno));
  return std::string(buf);
}

}  // namespace

Result<std::string> CanonicalManagedRoot(const std::string& path) {
  auto abs = adapter::AbsPath(path);
  if (!abs.ok()) return abs.error();
  std::string cur = *abs;
  std::vector<std::string> tail;
  std::string resolved;
  while (true) {
    auto r = realPath(cur);
    if (r.ok()) {
      resolved = *r;
      break;
    }
    // A file on the way (ENOTDIR) is walked past like a missing name, so
    // the refusal below names the file rather than the path through it.
    if (!fsutil::IsNotExist(r.error()) && fsutil::ErrnoOf(r.error()) != ENOTDIR) return r.error();
    const std::string parent = pathx::Dir(cur);
    if (parent == cur)
      return Error::New("no existing ancestor for managed root " + strutil::Quote(*abs));
    tail.push_back(pathx::Base(cur));
    cur = parent;
  }
  auto st = fsutil::Stat(resolved);
  if (!st.ok()) return st.error();
  if (!st->IsDir()) return Error::New("managed root prefix is not a directory: " + cur);
  std::string out = resolved;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = pathx::Join({out, *it});
  return pathx::Clean(out);
}

Result<Roots> ResolveRoots() {
  std::string config = envTrim("ZOLVANE_GEMINI_CONFIG_ROOT");
  std::string cli = envTrim("ZOLVANE_ANTIGRAVITY_CLI_ROOT");
  if (config.empty() || cli.empty()) {
    const std::string home = userHome();
    if (home.empty()) return Error::New("agy emitter: cannot resolve user home for gemini roots");
    if (config.empty()) config = pathx::Join({home, ".gemini", "config"});
    if (cli.empty()) cli = pathx::Join({home, ".gemini", "antigravity-cli"});
  }
  Roots r;
  auto c = CanonicalManagedRoot(config);
  if (!c.ok()) return Errorf("agy emitter: resolve Gemini config root: {}", c.error());
  auto a = CanonicalManagedRoot(cli);
  if (!a.ok()) return Errorf("agy emitter: resolve Antigravity CLI root: {}", a.error());
  r.configRoot = *c;
  r.cliRoot = *a;
  r.configSkills = pathx::Join({r.configRoot, "skills"});
  r.cliSkills = pathx::Join({r.cliRoot, "skills"});
  r.agents = pathx::Join({r.configRoot, "agents"});
  return r;
}

}  // namespace zv::agy
