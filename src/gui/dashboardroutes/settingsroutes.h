// The dashboard's configuration and settings routes: the user config.yaml
// as setup-step values (secrets masked) and its step-by-step changes, the
// steps' schema for the page's form, one kit's effective configuration,
// the raw settings files of the coding agents (shown, checked, saved with a
// backup) and the guided, allow-listed settings of those files, previewed
// and applied only while the file keeps the fingerprint the page saw.
//
// The configuration records are the dashboard's own snake-case ones; the
// agent-file and guided records keep the desktop's camel-case members. The
// raw save runs the mutation guard: a saved settings file can add hooks
// that run commands, so a cross-site form must not reach it. Every write
// that was attempted (not refused before touching a file, not stale) is
// recorded as "config.write" on a context the request cannot cancel.
#pragma once

#include <memory>
#include <mutex>

#include "base/json/json.h"
#include "state/config/config.h"
#include "state/dashboardserver/http.h"
#include "state/dashboardserver/server.h"

namespace zv::dashboardroutes {

// Adds /api/config, /api/config/schema, /api/config/effective and the
// /api/settings/agent-files and /api/settings/guided routes. kit_read_mu
// is the server's kit read lock, held by the effective configuration.
void RegisterSettingsRoutes(dashboardserver::Mux& mux, const dashboardserver::Config& cfg,
                            std::shared_ptr<std::mutex> kit_read_mu);

// The step values of a configuration, keyed by step id, secrets masked.
json::Object BuildSettingsMap(const config::Config& cfg);
// Adds the "statuslineLayout" entry when the file at config_path has a
// top-level statusline_layout; a missing file adds nothing.
Error AddStatuslineLayoutSetting(json::Object& settings, const std::string& config_path);

}  // namespace zv::dashboardroutes
