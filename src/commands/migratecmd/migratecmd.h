// `zv migrate`: moving a user's install of the legacy product, Quillmere,
// over to Zolvane. One run imports the legacy preference files into
// config.yaml, settles a legacy transition an earlier run left unfinished,
// then either carries out the legacy kit transition (when a legacy kit
// install is actionable) or reconciles one discovered legacy folder into
// the product home behind a snapshot. It is a dry run unless
// --dry-run=false is given, and an apply also needs --yes.
//
// `zv migrate rollback` undoes the latest migration (an unfinished legacy
// transition first, else the newest generic rollback journal); `zv migrate
// prefs` runs only the preference import. Every refusal carries its exit
// code (2 flags, 3 needs --yes or conflicts, 4 kit lifecycle lock held, 5 no
// source); under --json standard output carries exactly one envelope.
#pragma once

#include <memory>
#include <string>

#include "cli/cmdtree/command.h"

namespace zv::migratecmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

}  // namespace zv::migratecmd
