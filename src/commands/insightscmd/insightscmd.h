// `zv insights`: the user and agent surface of effectiveness measurement.
//
// Each subcommand parses its flags into one request, calls one operation of
// the effectiveness Service for the home (ZOLVANE_HOME as it stands, else
// ~/.zolvane) and renders the result through one shared view: the JSON
// envelope of kind "insights.<path>", or plain text (the report rows of
// skills and agents, indented JSON for everything else). The commands keep
// no logic of their own beyond a few defaults: evaluate fills an empty id
// and time, collect names a file's source by the digest of its base name,
// and consent writes only the flags that were given.
//
// record and evaluate read their --file strictly (16 MiB, one JSON value,
// no member the records do not define, nothing after it) and write nothing
// unless the whole input decodes and validates.
#pragma once

#include <memory>

#include "cli/cmdtree/command.h"

namespace zv::insightscmd {

std::unique_ptr<cmdtree::Command> NewCmd();

}  // namespace zv::insightscmd
