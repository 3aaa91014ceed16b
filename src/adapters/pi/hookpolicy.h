// The reviewed hook policy of Pi and its application to a kit.
//
// Pi has no hook system the adapter may edit; a kit's hooks reach it through
// a bridge extension that runs only the handlers of a fixed, reviewed
// allowlist, on six events and four tools, and treats the two failure-closed
// handlers as security gates. The kit's hook manifest is turned into the
// bridge's hooks.json here, every handler that does not make it is reported
// with its reason, and the written file is checked against the same tables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/hookrefs/manifest.h"
#include "base/errors/result.h"

namespace zv::pi {

struct AdaptedHandler {
  std::string ID;
  std::string Command;
  std::vector<std::string> Args;
  std::string FailureMode;  // "open" or "closed"
};

struct AdaptedGroup {
  std::vector<std::string> Matcher;  // ["*"] or distinct Pi tool names
  std::vector<AdaptedHandler> Handlers;
};

// The bridge's hooks.json.
struct AdaptedManifest {
  int Version = 1;
  std::map<std::string, std::vector<AdaptedGroup>> Hooks;
};

// What did not reach Pi.
struct AdaptationReport {
  std::vector<std::string> DeferredSummaries;
  std::vector<std::string> DroppedGroupSummaries;
  int DroppedHandlers = 0;
  std::vector<std::string> MatcherBoundDrops;
  std::vector<std::string> UnsupportedHandlers;
  int NarrowedGroups = 0;
};

struct Adaptation {
  AdaptedManifest Manifest;
  AdaptationReport Report;
};

// Adapts the kit hook manifest (null: none). Refusals name the handler:
//   "pi hook bridge: handler %q must use exactly Node plus its contained hook script"
//   "pi hook bridge: handler %q must use one executable command plus separate args"
//   "pi hook bridge: handler %q must use the reviewed Node interpreter tuple"
//   "pi hook bridge: handler %q is approved on %s without a reviewed matcher bound"
//   "pi hook bridge: handler %q on %s is reviewed for matcher %s, not %s; widening a
//    failure-closed security gate needs review"
Result<Adaptation> AdaptManifest(const hookrefs::DocumentPtr& doc);

// Whether the handler's scripts travel into the extension.
bool RetainsHookHandler(const std::string& event, const hookrefs::Group& group,
                        const hookrefs::Handler& handler);

// The id of a handler (its script's file name) and whether the handler
// names exactly one contained script below the kit's hooks folder.
struct HandlerID {
  std::string ID;
  bool Contained = false;
};
HandlerID HookHandlerID(const hookrefs::Handler& handler);

// The Pi matchers of a kit matcher, and whether alternatives were lost.
struct NormalizedMatcher {
  std::vector<std::string> Matchers;
  bool Narrowed = false;
};
NormalizedMatcher NormalizeMatcher(const std::string& event, const std::string& matcher);

bool WithinReviewedMatchers(const std::string& event, const std::vector<std::string>& reviewed,
                            const std::vector<std::string>& declared);

// The handler ids of the failure-closed gates and the tools each must guard.
const std::map<std::string, std::vector<std::string>>& RequiredSecurityCoverage();

// The floor derived from a policy table (event -> id -> (mode, matchers));
// refuses a closed handler reviewed for different tools on two events.
struct ReviewedPolicy {
  std::string Event;
  std::string ID;
  std::string FailureMode;
  std::vector<std::string> Matchers;
};
Result<std::map<std::string, std::vector<std::string>>> DeriveSecurityCoverage(
    const std::vector<ReviewedPolicy>& policies);
const std::vector<ReviewedPolicy>& ReviewedHookPolicies();

// "<id> on <tool>" for every required tool the adapted hooks leave
// unguarded, sorted; empty when the bridge may be activated.
std::vector<std::string> MissingSecurityCoverage(const AdaptedManifest& m);

// The hooks.json bytes: two-space indentation and a final newline.
std::string EncodeAdaptedManifest(const AdaptedManifest& m);

// Re-reads a written hooks.json and checks it against the reviewed tables;
// extension_root, when not empty, bounds the handlers' script paths.
Error ValidateHooksConfig(const std::string& hooks_path, const std::string& extension_root);

}  // namespace zv::pi
