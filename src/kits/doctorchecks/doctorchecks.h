// The doctor's checks that read the kit engine, the adapters, core's
// registry and skill loaders or the setup sign-in probes: the account and
// sign-in checks in a throw-away home, the kit cache, the network, the
// remote registry configuration, the skill environments, the shared skill
// roots, the skill files several kits share and the Vendra releases the
// skill store's locks pin. Each reads only and writes
// nothing into the home it checks. The commands include this header; the
// other headers here are the package's.
#pragma once

#include "kits/doctorchecks/account.h"
#include "kits/doctorchecks/cachehealth.h"
#include "kits/doctorchecks/network.h"
#include "kits/doctorchecks/probehome.h"
#include "kits/doctorchecks/registryconfig.h"
#include "kits/doctorchecks/skillalias.h"
#include "kits/doctorchecks/skillenvs.h"
#include "kits/doctorchecks/skillroots.h"
#include "kits/doctorchecks/vendrareleases.h"
