/*
 * Finds the folder first, then opens its tracker and takes the manifest from it; a failed search
 * or open ends the call with that error.
 */
#include "core/projects/discover.h"

#include "platform/projectdiscovery/projectdiscovery.h"

namespace zv::projects {

const Error& ErrNoProject() { return projectdiscovery::ErrNoProject(); }

Result<Project> Discover(const ctx::Context& ctx, const std::string& dir) {
  ZV_ASSIGN_OR_RETURN(std::string found, projectdiscovery::Discover(ctx, dir));
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<Tracker> t, Open(ctx, found));
  return Project{found, t->GetManifest()};
}

}  // namespace zv::projects
