// What every agent-model edit of the desktop and the dashboard rests on:
//
// - UnderAgentModelLock runs one change while the home's kit lifecycle lock
//   is held, so an edit never interleaves with an install, update,
//   migration or another edit of kit files; the lock's notices (a file
//   system that cannot lock, recovered skill-store changes) are collected
//   for the page instead of going to a standard error nobody sees.
// - AgentModelsSchemaGate checks a candidate config.yaml against the
//   configuration schema before the agent model service writes it, so no
//   edit can leave a file the rest of zv refuses to read. Its refusal wraps
//   the service's invalid-request error, so callers treat it as a bad
//   request.
// - SameDirectory tells whether two paths name one folder, as the project
//   rules of the agent models and personal kits bridges need.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/agentmodelsvc/service.h"
#include "base/errors/result.h"
#include "install/configwriter/configwriter.h"
#include "install/installtxn/lifecycle.h"

namespace zv::api {

// The change's outcome with the lock's notices, in the order reported.
template <typename T>
struct LockedOutcome {
  T Value{};
  std::vector<std::string> Notices;
  Error Err;
};

// Takes the lifecycle lock of home (its own 2-second wait, no
// cancellation), runs change, releases the lock on every way out. A lock
// that cannot be taken is returned with the notices so far, and the change
// does not run.
template <typename T>
LockedOutcome<T> UnderAgentModelLock(const std::string& home,
                                     const std::function<Error(T* out)>& change) {
  LockedOutcome<T> out;
  Result<installtxn::ReleaseFunc> release = installtxn::AcquireKitLifecycleLock(
      ctx::Context::Background(), home,
      [&out](const std::string& line) { out.Notices.push_back(line); });
  if (!release.ok()) {
    out.Err = release.error();
    return out;
  }
  // Released on return, also when the change fails.
  struct Releaser {
    installtxn::ReleaseFunc Fn;
    ~Releaser() {
      if (Fn) Fn();
    }
  } releaser{*release};
  out.Err = change(&out.Value);
  return out;
}

// The checker of candidate config.yaml bytes; the path is not used, every
// file is held to the same schema.
configwriter::Validation AgentModelsSchemaGate(const std::string& path);

// Both paths made absolute, links resolved where they resolve, cleaned and
// compared byte for byte.
bool SameDirectory(const std::string& a, const std::string& b);

}  // namespace zv::api
