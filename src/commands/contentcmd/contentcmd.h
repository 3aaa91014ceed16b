// `zv content`: publish posts to channels, now or on a schedule.
//
// `content publish` renders a template (or takes --body), has the channel's
// adapter validate the post and then previews it (--dry-run), queues it
// (--at) or sends it. `content queue list|cancel|run-pending` inspect and
// drive the schedule queue, and `content schedule daemon` works it off every
// --poll-interval seconds until interrupted. Exit codes: 2 for bad flags and
// unknown channels, 3 for a post refused before any network write (template
// or validation), 1 for every other failure. Webhook addresses are secrets:
// listings and errors show them masked after the host.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cli/cmdtree/command.h"

namespace zv::contentcmd {

std::unique_ptr<cmdtree::Command> NewCmd();

// The text of --at's instant in the offset it was given with: RFC 3339 with
// up to nine fractional digits, "Z" for a zero offset.
std::string FormatWithOffset(std::chrono::system_clock::time_point t, int offset_minutes);

}  // namespace zv::contentcmd
