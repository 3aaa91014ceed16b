// Finding the project a directory lies in: the nearest folder at or above it
// that holds the project ownership manifest .zolvane/ownership.json, found by
// platform/projectroot's walk with its owner checks. Here, below
// core, so that runtime services (the secrets grants) can name the project
// of a directory; core's projects::Discover forwards to it.
#pragma once

#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::projectdiscovery {

// "projects: no ZV project found"
const Error& ErrNoProject();

// The absolute folder of the nearest enclosing project. An ancestor with
// only a .zolvane folder is passed over, and so is a manifest above dir
// behind a linked .zolvane or owned by another account. The walk goes on to
// the volume root. Failures: the context's error,
// "projects: empty dir", "projects: resolve abs: %w", ErrNoProject (also
// when a parent does not exist).
Result<std::string> Discover(const ctx::Context& ctx, const std::string& dir);

}  // namespace zv::projectdiscovery
