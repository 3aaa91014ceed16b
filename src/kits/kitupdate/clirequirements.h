// Which zv each incoming kit release needs, and the kit-only lifecycle: the
// executable is updated only as far as the kits of a run need it, and kits
// that no executable update can satisfy become failed rows with guidance.
// The lifecycle gate's probe and the requirements' reader are services the
// caller fills.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/remote_registry/client.h"
#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/incoming.h"
#include "kits/kitupdate/result.h"
#include "state/binaryupdate/lifecycle.h"

namespace zv::kitupdate {

struct KitCLIRequirement {
  std::string ID;
  std::string Required;
  Error Err;
  std::string KitChannel;
  std::string CLIChannel;
  std::string NewestCLI;
};

struct KitCLIPartition {
  std::vector<KitCLIRequirement> satisfied;           // NOLINT(readability-identifier-naming)
  std::vector<KitCLIRequirement> candidateSatisfied;  // NOLINT(readability-identifier-naming)
  std::vector<KitCLIRequirement> unsatisfiable;       // NOLINT(readability-identifier-naming)
  std::string candidate;                              // NOLINT(readability-identifier-naming)
  bool needsCandidate = false;                        // NOLINT(readability-identifier-naming)
  bool probed = false;                                // NOLINT(readability-identifier-naming)
};

// What the kit-only lifecycle asks outside: the lifecycle gate's probe of
// the newest zv, and each kit's requirement (unset: read from the registry,
// RemoteKitCLIRequirements).
struct KitCLIServices {
  std::function<Result<binaryupdate::LifecycleProbe>(const ctx::Context&,
                                                     const binaryupdate::LifecycleOptions&)>
      probeLifecycleCLI;  // NOLINT(readability-identifier-naming)
  std::function<Result<std::vector<KitCLIRequirement>>(
      const ctx::Context&, const std::vector<std::string>&, const IncomingOptions&)>
      remoteKitCLIRequirements;  // NOLINT(readability-identifier-naming)
};

bool KitCLISatisfied(const std::string& cli, const std::string& required);
KitCLIPartition PartitionKitCLIRequirements(const std::string& running,
                                            const std::string& candidate,
                                            const std::vector<KitCLIRequirement>& reqs);
std::string MaxCandidateSatisfiedRequired(const KitCLIPartition& p);
Result<std::vector<KitCLIRequirement>> RemoteKitCLIRequirements(const ctx::Context& ctx,
                                                                const std::vector<std::string>& ids,
                                                                const IncomingOptions& o);
Result<remote_registry::Manifest> VerifiedCachedRequiredCLIManifest(const std::string& id,
                                                                    const std::string& runtime,
                                                                    const Error& resolve_err,
                                                                    const IncomingOptions& o);
Result<std::string> RemoteRequiredCLIVersion(const ctx::Context& ctx,
                                             const std::vector<std::string>& ids,
                                             const IncomingOptions& o);
std::string MaximumRequiredCLIVersion(const std::vector<remote_registry::Manifest>& manifests);
struct KitOnlyCandidate {
  std::string version;  // NOLINT(readability-identifier-naming)
  std::string channel;  // NOLINT(readability-identifier-naming)
};
Result<KitOnlyCandidate> ProbeKitOnlyCandidate(const ctx::Context& ctx,
                                               const binaryupdate::LifecycleOptions& o,
                                               const KitCLIServices& svc);
struct KitOnlyLifecycle {
  std::string updateFirstTo;                     // NOLINT(readability-identifier-naming)
  std::vector<std::string> goOn;                 // NOLINT(readability-identifier-naming)
  std::vector<KitCLIRequirement> unsatisfiable;  // NOLINT(readability-identifier-naming)
  bool probed = false;                           // NOLINT(readability-identifier-naming)
};
Result<KitOnlyLifecycle> ResolveKitOnlyLifecycle(
    const ctx::Context& ctx, const std::string& running, const std::string& cli_channel,
    const std::vector<std::string>& ids, const IncomingOptions& o, const KitCLIServices& svc);
std::vector<GlobalKitUpdateResult> UnsatisfiableKitResults(
    const std::vector<KitCLIRequirement>& reqs, const std::string& scope_prefix);
ErrorGuidance UnsatisfiableKitGuidance(const std::string& rerun_prefix, const std::string& kit,
                                       const std::string& required, const Error& err,
                                       const std::string& kit_channel,
                                       const std::string& cli_channel,
                                       const std::string& newest_cli);

}  // namespace zv::kitupdate
