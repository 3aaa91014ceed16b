// The kit engine's public face: the one header a command includes to
// install, refresh, reset, switch modes, add skills and uninstall kits.
// The other headers of this package are its own; a command that needs a
// name from one of them gets it added here, so the commands' view of the
// engine is one list that can be read, and kept small, in one place.
#pragma once

#include "kits/kitengine/apply.h"
#include "kits/kitengine/batch.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/fresh.h"
#include "kits/kitengine/freshrun.h"
#include "kits/kitengine/hookexports.h"
#include "kits/kitengine/installed_version.h"
#include "kits/kitengine/installflags.h"
#include "kits/kitengine/installoutcome.h"
#include "kits/kitengine/inventory.h"
#include "kits/kitengine/lints.h"
#include "kits/kitengine/modeservices.h"
#include "kits/kitengine/movedproject.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/projectroute.h"
#include "kits/kitengine/refreshservice.h"
#include "kits/kitengine/refreshtargets.h"
#include "kits/kitengine/run.h"
#include "kits/kitengine/service.h"
#include "kits/kitengine/skill_add_service.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "kits/kitengine/skill_alias_coownership.h"
#include "kits/kitengine/skill_selection.h"
#include "kits/kitengine/skill_store_journal_guard.h"
#include "kits/kitengine/skill_store_personal_handover.h"
#include "kits/kitengine/targets.h"
#include "kits/kitengine/transition.h"
#include "kits/kitengine/uninstall.h"
