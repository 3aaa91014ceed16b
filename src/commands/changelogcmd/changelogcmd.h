// `zv changelog`: the verified release notes of the CLI, the desktop app and
// the two public kits, read from the signed changelog catalog of the release
// host (core/remote_registry/changelog.h) with the user's filters, shown as
// text or as one JSON envelope. The catalog cache is only read, never
// written, by this command.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/term/theme.h"
#include "core/remote_registry/changelog.h"

namespace zv::changelogcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

// The text layout shared by the pretty and plain forms: the warning line of
// a partial list, one line per release and one per component, or the
// empty-selection line.
Error WriteChangelogText(io::Writer& out, const remote_registry::ChangelogListInfo& info,
                         const term::Theme& theme);

}  // namespace zv::changelogcmd
