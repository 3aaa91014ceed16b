// Finding the project a directory lies in: the nearest folder at or above
// it that holds the project ownership manifest .zolvane/ownership.json (the
// walk is platform/projectroot's, with its owner checks, reached
// through platform/projectdiscovery; here the manifest found is also read).
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/projects/ownership.h"

namespace zv::projects {

// "projects: no ZV project found"
const Error& ErrNoProject();

struct Project {
  std::string Dir;  // absolute
  projects::Manifest Manifest;
};

// The nearest enclosing project with its manifest. An ancestor with only a
// .zolvane folder is passed over; a manifest that cannot be read (corrupt,
// oversized) ends the walk with its error. Failures: "projects: empty dir",
// "projects: resolve abs: %w", ErrNoProject.
Result<Project> Discover(const ctx::Context& ctx, const std::string& dir);

}  // namespace zv::projects
