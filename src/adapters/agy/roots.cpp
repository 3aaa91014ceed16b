#include "adapters/agy/roots.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/resolve.h"

namespace zv::agy {
namespace {

// The user's home: on these systems the account's home is what HOME says;
// USERPROFILE covers a Windows-style environment.
std::string UserHome() {
  std::string h = env::Trimmed("HOME");
  if (h.empty()) h = env::Trimmed("USERPROFILE");
  return h;
}

}  // namespace

Result<std::string> CanonicalManagedRoot(const std::string& path) {
  auto abs = framework::AbsPath(path);
  if (!abs.ok()) return abs.error();
  // A file on the way (ENOTDIR) is walked past like a missing name, so the
  // refusal below names the file rather than the path through it.
  auto r = fsutil::ResolveMissingTail(*abs, fsutil::Realpath, [](const Error& e) {
    return fsutil::IsNotExist(e) || fsutil::ErrnoOf(e) == ENOTDIR;
  });
  if (!r.ok()) {
    if (errors::Is(r.error(), fsutil::ErrNoExistingAncestor()))
      return Error::New("no existing ancestor for managed root " + strutil::Quote(*abs));
    return r.error();
  }
  auto st = fsutil::Stat(r->resolved);
  if (!st.ok()) return st.error();
  if (!st->IsDir()) return Error::New("managed root prefix is not a directory: " + r->ancestor);
  return pathx::Clean(r->path);
}

Result<Roots> ResolveRoots() {
  std::string config = env::Trimmed("ZOLVANE_GEMINI_CONFIG_ROOT");
  std::string cli = env::Trimmed("ZOLVANE_ANTIGRAVITY_CLI_ROOT");
  if (config.empty() || cli.empty()) {
    const std::string home = UserHome();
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
