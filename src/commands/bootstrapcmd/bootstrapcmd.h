// `zv bootstrap-download`: the hidden installer primitive. It authenticates
// the signed release metadata with the keys built into the executable alone
// (a key from the environment is not trusted here), downloads this
// platform's CLI archive, checks its size and digest, and writes the bytes
// to a new file. It never replaces anything: the bytes go into an exclusive
// temporary file in the output's folder, opened through an anchored handle
// on that folder, which is hard-linked to the final name; before and after
// each step the folder must still be the same real directory and each name
// must still name the file written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"

namespace zv::bootstrapcmd {

std::unique_ptr<cmdtree::Command> NewCmd(const std::string& version);

// Writes bytes to the new file output (see above).
Error WriteVerifiedArchive(const std::string& output, std::string_view bytes);

// Called at named points of the commit ("linked", "temporary removed"), so
// that a test can change the folder under it; empty by default.
std::function<void(std::string_view step)>& CommitStepHook();

}  // namespace zv::bootstrapcmd
