/*
 * Lands the shared agent runner module as one file under the runner root. Path checks come first,
 * then the sibling claims and the kit's own recorded hash are gathered into the write options, and
 * only then does the managed writer run and its result get settled.
 */
#include "adapters/pi/runner.h"

#include <fmt/format.h>

#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"

namespace zv::pi {

Result<CategoryResult> EmitAgentRunner(const ctx::Context& ctx, const std::string& extension_root,
                                       const std::string& anchor, const std::string& runner_root,
                                       const framework::EmitRequest& req,
                                       ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  const std::string authorized = AuthorizedProfile(req.Global, anchor);
  for (const std::string& p : {extension_root, runner_root})
    if (Error e = RejectForeignCodingAgentPath(p, authorized)) return Errorf("pi emitter: {}", e);
  const ProfileGuard guard(authorized);
  // The cleaned root feeds dest, which is later the exact lookup key in the owned hashes, so a
  // differently spelled path would miss the kit's own record.
  const std::string root = pathx::Clean(runner_root);
  const std::string dest = pathx::Join({root, "index.ts"});
  for (const std::string& p : {root, dest}) {
    if (Error e = ValidateCategoryPath(Category::AgentRunner, anchor, root, p)) return e;
    if (Error e = ValidateOwnedAgentRunnerPath(p, root, anchor, guard))
      return Errorf("pi emitter: {}", e);
  }
  // The callback holds paths from sibling indexes to the same ownership rule as dest; a failed
  // read returns before anything is written.
  auto siblings = ReadSiblingNativeIndexClaims(extension_root, [&](const std::string& p) {
    return ValidateOwnedAgentRunnerPath(p, root, anchor, guard);
  });
  if (!siblings.ok()) return siblings.error();
  const std::string data(AgentRunnerModule());
  ManagedWriteOptions opts;
  opts.force = req.Force;
  // Authorisation counts only together with force: authorised but not forced gives false.
  opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
  const auto owned = ReadOwnedNativeHashes(extension_root);
  // With no record for dest, ownedHash keeps its default.
  if (auto it = owned.find(dest); it != owned.end()) opts.ownedHash = it->second;
  opts.siblingClaims = *siblings;
  auto r = WriteManagedProjectFile(ctx, anchor, root, dest, data, opts);
  if (!r.ok()) return r.error();
  return SettleSingleWrite(*r, extension_root, dest, data, opts, outcomes);
}

}  // namespace zv::pi
