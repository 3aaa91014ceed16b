// The kit update's public face: the result document an update ends in, the
// guidance its failures carry (what failed, why, the next step), the zv
// versions the incoming kits need and the kit-only lifecycle, the incoming
// kit content, one kit refreshed on one runtime into its row (and with the
// other kits of its user-level runtime), the user-level update's plan and
// apply, the refresh and the reviewable plan of a project's kit files, the
// refresh of a project's runtime installs, the skill receipts recorded
// again after a batch, the skill-store upgrade, and the runtime spec and
// the targets each scope accepts. The commands include this header; the
// other headers here are the package's.
#pragma once

#include "kits/kitupdate/clirequirements.h"
#include "kits/kitupdate/globalplan.h"
#include "kits/kitupdate/globalrefresh.h"
#include "kits/kitupdate/guidance.h"
#include "kits/kitupdate/incoming.h"
#include "kits/kitupdate/kitrefresh.h"
#include "kits/kitupdate/projectfiles.h"
#include "kits/kitupdate/projectruntime.h"
#include "kits/kitupdate/result.h"
#include "kits/kitupdate/skillreceipts.h"
#include "kits/kitupdate/ssotupgrade.h"
#include "kits/kitupdate/targets.h"
