// The dashboard's legacy migration routes: take the legacy product's kits
// out of the user's Claude Code and Codex configuration, and put the
// replacement kits in their place, in three POSTs under
// /api/migrate/legacy/: discover the legacy installs, plan their
// transition, and execute the reviewed plan on an event stream of
// "progress" and "terminal" frames.
//
// What the page reviewed is what runs: discoveries and plans reach the page
// only as single-use tokens of one review store per route table, each bound
// to its caller. The caller is a random 32-byte value in an HttpOnly,
// SameSite=Strict cookie scoped to /api/migrate, minted on the first
// request that has none, so a token one page got is useless to any other
// client of the server. The work is the desktop bridge's (the same
// functions, documents and activity record); this file gives the
// dashboard's statuses and words to its failures.
#pragma once

#include <memory>
#include <string>

#include "gui/api/legacymigrate.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"
#include "state/migrate/legacyreview.h"

namespace zv::dashboardroutes {

// The cookie that carries a migration caller's binding.
inline constexpr char kMigrateCallerCookie[] = "zv_migrate_caller";

// The caller binding of r: its cookie's value when that is one this server
// could have minted (43 characters of unpadded base64url), else a fresh one,
// which is set on w as the cookie. Empty only when no random value could be
// made.
std::string MigrateCallerBinding(const dashboardserver::Request& r,
                                 dashboardserver::ResponseWriter& w);

// The folder three levels above a plan's archive root
// (<home>/archives/legacy-kit-migration/<stamp> gives the home); empty for
// an empty root or one too short to have it.
std::string LegacyTargetDirFromArchiveRoot(const std::string& archive_root);

// Adds /api/migrate/legacy/{discover,plan,execute}. deps replaces engine
// steps (tests); store, when given, is the review store to use.
void RegisterLegacyMigrateRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                                 api::LegacyMigrateDeps deps = {},
                                 std::shared_ptr<migrate::LegacyReviewStore> store = nullptr);

}  // namespace zv::dashboardroutes
