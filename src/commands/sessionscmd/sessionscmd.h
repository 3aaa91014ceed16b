// `zv sessions`: the session transcripts of registered projects, listed,
// paged and followed live.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/strutil/terminal.h"
#include "cli/cmdtree/command.h"
#include "insight/sessions/sessions.h"

namespace zv::sessionscmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// Transcript text is shown through the shared terminal escape.
using strutil::TerminalSafe;

json::Value MessageJSON(const sessions::Message& m);
json::Value SessionJSON(const sessions::Session& s);
json::Value SummaryJSON(const sessions::Summary& s);

// One message as a text line: time, type, then its first text (or its tool
// name), escaped.
std::string MessageLine(const sessions::Message& m);

}  // namespace zv::sessionscmd
