// Who the local user is in the operational store: its bootstrap makes one
// personal tenant and one human actor, and Resolve finds that pair. Until
// explicit enrolment exists, anything else (two tenants, two human actors,
// none) is refused rather than guessed.
#pragma once

#include <string>
#include <utility>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/operationalstore/store.h"

namespace zv::collaboration {

// "collaboration: local actor identity could not be resolved".
const Error& ErrIdentityUnresolved();

struct LocalIdentity {
  std::string TenantID;
  std::string ActorID;
};

// The one live tenant and its one live human actor.
Result<LocalIdentity> Resolve(const ctx::Context& ctx, const operationalstore::Readers& readers);

}  // namespace zv::collaboration
