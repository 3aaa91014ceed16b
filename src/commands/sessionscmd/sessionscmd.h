// `zv sessions`: the session transcripts of registered projects, listed,
// paged and followed live.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "cli/cmdtree/command.h"
#include "insight/sessions/sessions.h"

namespace zv::sessionscmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// Transcript text made safe for a terminal: C0 and C1 control characters
// (but line feed and tab), DEL and bytes that are not UTF-8 are written as
// escapes, so a transcript cannot drive the terminal it is shown on.
std::string TerminalSafe(std::string_view s);

json::Value MessageJSON(const sessions::Message& m);
json::Value SessionJSON(const sessions::Session& s);
json::Value SummaryJSON(const sessions::Summary& s);

// One message as a text line: time, type, then its first text (or its tool
// name), escaped.
std::string MessageLine(const sessions::Message& m);

}  // namespace zv::sessionscmd
