// The legacy discovery's slot table (migrate::LegacyDiscoveryServices)
// filled from the adapters: each runtime row's scan, the hook cleaners with
// Claude Code's knowledge of the legacy hook scripts, Claude Code's
// settings cleaner and plugin inspection, the install manifest reader, the
// ownership marker and the agent model state. The discovery sits below all
// of them and reaches them only through this table.
#pragma once

#include "state/migrate/legacy.h"

namespace zv::builtin {

// The table as the adapters fill it.
migrate::LegacyDiscoveryServices LegacyDiscoveryServices();

// Gives the discovery that table: once, at start-up, beside Install().
void InstallLegacyDiscovery();

}  // namespace zv::builtin
