// A fresh reset's and a forced refresh's rulings on Codex's live hook and
// runnable scripts, by the script ownership ladder (scriptladder.h): which
// of the route's recorded scripts outside the reset root the reset discards
// or keeps, and which retired ones a forced refresh removes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/freshplan.h"
#include "install/installtxn/routes.h"

namespace zv::codex {

// The forced-refresh reconcile's ruling on a retired Codex hook or runnable
// script of the Codex route whose effective folder is effective_dir, by the
// script ownership ladder: this kit's unchanged script goes, another kit's
// or an unclaimed one stays with a note, a locally edited one of this kit
// stays with its claimed hash unless discards (a fresh reset's accepted
// discards) lists it, and nothing in an unmanaged script tree is removed.
// None when that route has no hooks root.
framework::StaleDecider CodexStaleHookKeeper(
    const std::vector<installtxn::InstallTargetRoute>& routes, const std::string& effective_dir,
    const std::vector<std::string>& discards);

// The rules over the route's recorded files outside a fresh reset's root
// (its row's OutsideRecordRules): the hooks.json and what lies in an
// unmanaged script tree take no part; a script this kit's claims restore is
// an edit the reset discards, one it does not own whose bytes changed is
// kept. Null for a route of another runtime.
std::shared_ptr<const framework::FreshOutsideRules> FreshOutsideRules(
    const installtxn::InstallTargetRoute& route);

}  // namespace zv::codex
