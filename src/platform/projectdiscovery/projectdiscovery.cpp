#include "platform/projectdiscovery/projectdiscovery.h"

#include <unistd.h>

#include <vector>

#include "base/pathx/pathx.h"
#include "platform/projectroot/projectroot.h"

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
  // The project rule's walk and owner checks, with the ownership manifest
  // as the only marker: callers want a project the product set up, not any
  // repository. The walk goes on to the volume root, the home included: a
  // command that must not act on the home (uninstall) refuses it itself,
  // with a way past.
  static const std::vector<projectroot::Marker> kManifest{{".zolvane/ownership.json", true}};
  projectroot::MarkedRoot found = projectroot::NearestMarkedRoot("", "", cur, kManifest);
  if (found.Root.empty()) return ErrNoProject();
  return found.Root;
}

}  // namespace zv::projectdiscovery
