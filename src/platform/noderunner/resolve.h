// Finding the Node.js executable that kit hooks, status lines and extensions
// run under. The path written into a runtime's registrations must stay valid
// beyond the current shell and a version manager's per-version folder, so a
// PATH hit is turned into the manager's stable shim, link or default alias,
// and standard install locations are probed when PATH has nothing usable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "platform/noderunner/pathhydrate.h"

namespace zv::noderunner {

using PathLookup = std::function<Result<std::string>(const std::string& name)>;
using FallbackCandidates = std::function<std::vector<std::string>()>;
using Validator = std::function<Error(const std::string& path)>;
using ExistsTest = std::function<bool(const std::string& path)>;

// The process-wide collaborators of Resolve, replaceable by tests.
struct Collaborators {
  PathLookup look_path;
  FallbackCandidates fallbacks;
  Validator validate;
  EnvLookup env;
};
// Replaces the collaborators; empty members restore the defaults. Returns
// the previous set.
Collaborators SetCollaborators(Collaborators c);

// The Node.js executable to run hooks with.
Result<std::string> Resolve();
// The trimmed output of `<path> --version` (2-second limit), or "".
std::string NodeVersion(const std::string& path);

std::vector<std::string> NodeExecutableFallbacks(std::string_view os, const std::string& home,
                                                 const EnvLookup& env = {});
std::vector<std::string> DefaultNodeFallbackCandidates();
// The executable in the highest semantic-version folder below dir, or "".
std::string LatestNvmNodePath(const std::string& dir);
// The first candidate the validator accepts; found is false when none is.
std::string ProbeNodeCandidates(const std::vector<std::string>& candidates,
                                const Validator& validate, bool* found);
Error DefaultValidateNodeExecutable(const std::string& path);
// The stable form of a runner path; ok is false when there is none.
std::string StableRunnerPath(const std::string& path, std::string_view os, const std::string& home,
                             const EnvLookup& env, const ExistsTest& exists, bool* ok);
// True when the path lies in fnm's per-shell folder.
bool IsEphemeralRunnerPath(const std::string& path);
std::vector<std::string> FnmDefaultAliasCandidates(
    std::string_view os, const std::string& home, const EnvLookup& env,
    const std::function<std::string(const std::vector<std::string>&)>& join,
    const std::string& executable);
std::vector<std::string> SplitRunnerPath(const std::string& path);

// Semantic version keys as version managers name their folders ("v20.11.0",
// "v20"); short forms fill zeros and carry no suffix.
bool ValidSemverKey(const std::string& key);
// <0, 0, >0 by Semantic Versioning precedence (build suffix ignored).
int CompareSemverKeys(const std::string& a, const std::string& b);

}  // namespace zv::noderunner
