// A runtime's sign-in status command run the way a check may run it: in a
// throw-away home that holds a copy of only the files the sign-in is read
// from, so that whatever the program writes while it answers (its config
// file, backups, temporary files) lands there and is removed with it. The
// user's homes are only read.
#pragma once

#include <string>
#include <vector>

#include "adapters/framework/signin.h"
#include "base/ctx/context.h"
#include "kits/setup/setup.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::doctorchecks {

// The child's environment: the process's, with HOME, the row's home
// variable, the XDG folders and TMPDIR moved into home.
std::vector<std::string> ThrowawayHomeEnv(const runtimeinfo::Descriptor& row,
                                          const std::string& home);

// Runs program with args in a new throw-away home, copying each of
// check.sign_in_files that is a regular file of at most 1 MiB in the
// runtime's real home; the home is removed on every way out.
setup::ProbeRun RunInThrowawayHome(const ctx::Context& ctx, const runtimeinfo::Descriptor& row,
                                      const framework::SignInCommand& check,
                                      const std::string& program,
                                      const std::vector<std::string>& args);

}  // namespace zv::doctorchecks
