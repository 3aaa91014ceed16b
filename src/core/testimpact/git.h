// The one way test-impact planning reads a repository: the `git` program,
// found on PATH and run without a shell, with its output bounded.
//
// Collection must be read-only and must run nothing the repository
// configures, because it runs on repositories whose files decide what is
// executed: every call sets GIT_OPTIONAL_LOCKS=0 (no opportunistic index
// refresh is written) and `-c core.fsmonitor=false` (no configured monitor
// hook is started); the diff calls add --no-ext-diff and --no-textconv
// themselves. Standard output is kept up to 64 MiB and standard error up
// to 8 KiB; a byte past either cap fails the call, even one that exits 0,
// since a cut diff would hash as a different change.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::testimpact {

inline constexpr size_t kGitStdoutMax = 67108864;
inline constexpr size_t kGitStderrMax = 8192;

// Standard output of `git <args>` run in dir, reading the index at
// index_file instead of the repository's own when one is given. A failed
// run is "test impact: git <args[0]>: <run error>: <standard error, trimmed>".
Result<std::string> GitOutput(const ctx::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                              const std::string& index_file = "");

}  // namespace zv::testimpact
