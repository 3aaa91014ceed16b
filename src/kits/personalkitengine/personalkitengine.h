// The personal kit engine's public face: the one header a command includes
// to read, edit and commit a personal kit's files, resolve its foundations,
// apply, roll back, remove or sync it, and list the scopes it runs in. The
// other headers of this package are its own; a command that needs a name
// from one of them gets it added here.
#pragma once

#include "kits/personalkitengine/kit_env.h"
#include "kits/personalkitengine/kit_files.h"
#include "kits/personalkitengine/kit_foundations.h"
#include "kits/personalkitengine/kit_link.h"
#include "kits/personalkitengine/kit_registry.h"
#include "kits/personalkitengine/kit_new_skill.h"
#include "kits/personalkitengine/kit_rebase.h"
#include "kits/personalkitengine/kit_scopes.h"
#include "kits/personalkitengine/kit_transition.h"
