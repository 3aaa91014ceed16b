// `zv content-search`: the opt-in, owner-only, per-project full-text search
// over plaintext shards under the home's operational/content/ folder.
// status, enable, disable, search, delete (a plan, applied with --yes) and
// rebuild; every action passes the owner check before a shard is touched.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::contentsearchcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::contentsearchcmd
