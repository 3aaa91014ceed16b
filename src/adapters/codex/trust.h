// Whether Codex trusts a project, as Codex recorded it in config.toml.
//
// Codex loads a project's .codex runtime only for a trusted project, and
// records the user's answer per project path under [projects."<path>"]
// trust_level. zv installs project runtimes but never writes trust: it reads
// the answer to tell the user whether the runtime will be active, and the
// agent runtime serves project agents only from trusted projects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::codex {

inline constexpr std::string_view kTrustTrusted = "trusted";
inline constexpr std::string_view kTrustUntrusted = "untrusted";
inline constexpr std::string_view kTrustNotRecorded = "not-recorded";
inline constexpr std::string_view kTrustUnknown = "unknown";

// With the Codex home of the installs.
Result<std::string> LookupProjectTrust(const std::string& project_dir);
Result<std::string> LookupProjectTrustInHome(const std::string& codex_home,
                                             const std::string& project_dir);
// A missing file is "not-recorded"; read and parse failures are errors
// ("codex: read <path>: ", "codex: parse <path>: "), the state being
// unknown.
Result<std::string> LookupProjectTrustAt(const std::string& config_path,
                                         const std::string& project_dir);

// What the user should do for the state; empty for "trusted".
std::string ProjectTrustGuidance(std::string_view state, const std::string& folder);

// The project folder (cleaned), then the folder Codex treats as its
// repository: the main worktree of a linked worktree, else the folder that
// holds .git; only one entry when there is no .git above.
std::vector<std::string> ProjectTrustCandidates(const std::string& project_dir);
// The main worktree of the .git file of a linked worktree; empty for a
// submodule or anything unreadable.
std::string MainWorktreeRoot(const std::string& git_file);

// The comparison form of a path: trimmed, without the \\?\ prefix, cleaned;
// lower-cased only where file names ignore case.
std::string NormalizeTrustPath(std::string_view path);

// The trust recorded for one candidate: "untrusted" wins over "trusted";
// empty when no entry answers.
std::string TrustRecordedFor(const harnessconfig::TOMLTable& projects, const std::string& candidate);

}  // namespace zv::codex
