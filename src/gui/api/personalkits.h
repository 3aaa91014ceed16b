// PersonalKitsAPI: the page's list of the user's personal kits and the
// rebase of one onto a newer version of the kit it extends (preview,
// settle each finding, apply).
//
// The bridge holds no personal-kit logic: each call runs the program's own
// `skills kit ... --json` command in this process, with its output captured
// in memory, and reads the JSON envelope; it never starts a second zv. One
// process-wide gate lets a single personal-kit command run at a time (the
// listing waits at most 30 s for it). The desktop rebases only at global
// scope: a kit that runs only in projects, or nowhere, is refused with the
// command line to use instead, and the preview then carries no apply token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "gui/api/dispatch.h"

namespace zv::api {

// A failed personal-kit command: "<message>" or "<message> (<code>, exit <n>)".
struct PersonalKitCommandError {
  std::string Code;
  int ExitCode = 1;
  std::string Message;
  std::string Text() const;
};
Error PersonalKitFailure(PersonalKitCommandError e);

struct PersonalKitScopeRun {
  std::string Scope, Root;
  std::vector<std::string> Foundations;
};

struct PersonalKitsDeps {
  // Runs `skills <args>` and returns (stdout, stderr, error); unset: the
  // skills command tree in this process.
  std::function<void(const ctx::Context&, const std::vector<std::string>& args, std::string* out,
                     std::string* err, Error* run_err)>
      Run;
  // The scope runs of local/<name>; unset: the personal kit commands' own.
  std::function<Result<std::vector<PersonalKitScopeRun>>(const std::string& name)> Scopes;
  // The home the personal kit commands work on; unset: ZOLVANE_HOME, else
  // ~/.zolvane.
  std::function<std::string()> ProcessHome;
};

struct PersonalKitRebaseRequest {
  std::string Name, To, ToKitsDir;
};
struct PersonalKitResolveRequest {
  std::string Name, To, ToKitsDir, Path, Choice, Skill, PlanToken, From, Alias;
  bool Yes = false;
};
struct PersonalKitApplyRequest {
  std::string Name, To, ToKitsDir, ApplyToken;
};

class PersonalKitsAPI {
 public:
  PersonalKitsAPI(std::string home, std::string kits_dir, PersonalKitsDeps deps = {});

  Result<json::Value> ListPersonalKits() const;
  Result<json::Value> PreviewPersonalKitRebase(const PersonalKitRebaseRequest& req) const;
  Result<json::Value> ResolvePersonalKitConflict(const PersonalKitResolveRequest& req) const;
  Result<json::Value> ApplyPersonalKitRebase(const PersonalKitApplyRequest& req) const;

  // The command's data member, after the gate (a positive limit bounds the
  // wait and the run).
  Result<json::Value> RunWithin(std::chrono::milliseconds limit,
                                std::vector<std::string> args) const;

 private:
  Result<std::string> Home() const;
  struct Runs {
    bool Global = false;
    std::vector<std::string> ProjectRoots;  // home written as "~"
  };
  Result<Runs> RunScopes(const std::string& name) const;
  std::vector<std::string> TargetArgs(const std::string& to, const std::string& to_kits_dir) const;

  std::string home_, kitsDir_;
  PersonalKitsDeps deps_;
};

// The refusal of the desktop's global-only rebase, or "".
std::string PersonalKitScopeRefusal(bool global, const std::vector<std::string>& roots,
                                    const std::string& name);

std::shared_ptr<BoundObject> BindPersonalKitsAPI(std::shared_ptr<PersonalKitsAPI> api);

}  // namespace zv::api
