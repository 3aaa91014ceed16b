#include "core/projects/discover.h"

#include "runtime/projectdiscovery/projectdiscovery.h"

namespace zv::projects {

const Error& ErrNoProject() { return projectdiscovery::ErrNoProject(); }

Result<std::string> Discover(const std::string& dir) {
  return projectdiscovery::Discover(ctx::Context::Background(), dir);
}

}  // namespace zv::projects
