// The store-backed skill transitions' public face: the one header a command
// includes to install, remove or sync registry skills, read a scope, report
// a plan, classify a registry failure, open the registry client, list the
// installed registry releases or neutralize text for a terminal.
// The other headers of this package are its own; a command that needs a
// name from one of them gets it added here.
#pragma once

#include "kits/skilltransition/driver.h"
#include "kits/skilltransition/installed_releases.h"
#include "kits/skilltransition/locked_sync.h"
#include "kits/skilltransition/neutralize.h"
#include "kits/skilltransition/plan_report.h"
#include "kits/skilltransition/registry_client.h"
#include "kits/skilltransition/registry_errors.h"
#include "kits/skilltransition/registry_ref.h"
#include "kits/skilltransition/release_api.h"
#include "kits/skilltransition/scope.h"
