// The install's hand-over from the legacy product's Codex skills. When the
// successor kits (torvik, velcana) are installed or refreshed into Codex,
// skills the legacy product left in the same skills root could collide
// with the kit's: the install discovers them, decides whether it may move
// them aside, and prepares the transition it then carries out around its own
// transaction (quarantine before, commit after, rollback on failure).
//
// The successor kits of the legacy product (torvik, velcana) into Codex run
// the legacy preflight (Codex's legacy_handover hook): migrate::DiscoverLegacyKits
// (state/migrate/legacy.h) and legacytransition::
// PrepareLegacyDirectoryTransition (state/legacytransition) are slots whose
// defaults find and prepare nothing until the discovery and the transition
// engine are built; the install run quarantines a prepared transition before
// its transaction, records the install boundary, commits it after its own
// commit and rolls it back on failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/installrequest.h"
#include "adapters/framework/legacypreflight.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "install/installtxn/routes.h"
#include "state/legacytransition/transition.h"

namespace zv::codex {

// The folders directly below the skills root that the output roots write
// into, cleaned, each once, in first-seen order.
std::vector<std::string> CodexLegacyReplacementRoots(const std::string& skills_root,
                                                     const std::vector<std::string>& output_roots);

// "legacy Codex: archived N legacy Quillmere skill artifact(s) before
// refresh (<archive root>)", or "" when the transition moves none.
std::string LegacyCodexArchivalWarning(const legacytransition::PreparedLegacyTransition* t);
// The same, as the row's legacy_handover_warning hook.
std::string LegacyHandoverWarning(const legacytransition::PreparedLegacyTransition& t);

// "legacy Quillmere Codex skills require migration before refreshing; ...":
// a refresh over movable legacy skills that may not migrate them.
const Error& ErrLegacyCodexRefreshNeedsMigration();
// "legacy Quillmere Codex skills conflict with the Zolvane install and cannot
// be archived automatically"
const Error& ErrLegacyCodexConflict();

framework::LegacyPreflightServices DefaultLegacyPreflightServices();

// The prepared transition, none when the install has nothing to hand over,
// or the refusal that stops the install before it writes anything.
Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>>
PrepareInstallLegacyCodexTransition(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::vector<std::string>& output_roots, const framework::InstallRequest& p,
    const framework::LegacyPreflightServices& svc = DefaultLegacyPreflightServices());
// The same with the default services, as the row's legacy_handover hook.
Result<std::shared_ptr<legacytransition::PreparedLegacyTransition>> LegacyHandover(
    const ctx::Context& ctx, const std::vector<installtxn::InstallTargetRoute>& routes,
    const std::vector<std::string>& output_roots, const framework::InstallRequest& p);

}  // namespace zv::codex
