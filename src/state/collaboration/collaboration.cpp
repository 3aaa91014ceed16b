/*
 * Narrows the store's tenants and actors to one local identity. The tenant is settled first,
 * because actors are then matched against its ID. A list that does not come down to one candidate
 * gives an error wrapping the shared sentinel, while a failed read reports its own cause.
 */
#include "state/collaboration/collaboration.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::collaboration {

const Error& ErrIdentityUnresolved() {
  static const Error e =
      Error::Sentinel("collaboration: local actor identity could not be resolved");
  return e;
}

namespace {

// The detail goes into the text; the wrapped sentinel lets a caller recognise the refusal whatever
// the detail says.
Error unresolved(const std::string& detail) {
  return Error::Wrapping(fmt::format("{}: {}", ErrIdentityUnresolved().Message(), detail),
                         {ErrIdentityUnresolved()});
}

}  // namespace

Result<LocalIdentity> Resolve(const ctx::Context& ctx, const operationalstore::Readers& readers) {
  auto tenants = readers.Tenants(ctx);
  if (!tenants.ok()) return Errorf("collaboration: resolve tenant: {}", tenants.error());
  if (tenants->size() != 1)
    return unresolved(
        fmt::format("expected exactly one bootstrap tenant, found {}", tenants->size()));
  LocalIdentity id;
  id.TenantID = tenants->front().ID;
  auto actors = readers.Actors(ctx);
  if (!actors.ok()) return Errorf("collaboration: resolve actor: {}", actors.error());
  for (const operationalstore::Actor& a : *actors) {
    if (a.TenantID != id.TenantID || a.Kind != "human") continue;
    // An empty ActorID means no match so far, so the scan continues after the first hit to catch a
    // second human.
    if (!id.ActorID.empty())
      return unresolved("multiple human actors require explicit local enrollment");
    id.ActorID = a.ID;
  }
  if (id.ActorID.empty())
    return unresolved(
        fmt::format("no bootstrap human actor in tenant {}", strutil::Quote(id.TenantID)));
  return id;
}

}  // namespace zv::collaboration
