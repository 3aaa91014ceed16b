// The sign-in checks of the coding agents (claude_auth_status,
// codex_auth_status) and the first-run check (onboard_incomplete). The
// agents' sign-in comes from setup's detector, which asks each runtime's
// row for its probe; none of these checks signs anyone in or prints a key.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "kits/setup/setup.h"
#include "install/doctor/doctor.h"

namespace zv::doctorchecks {

using AuthDetector =
    std::function<setup::RuntimeAuthStatus(const ctx::Context&, const std::string& runtime)>;

// The result of a sign-in detector's answer.
doctor::CheckResult MapRuntimeAuth(const setup::RuntimeAuthStatus& st);

// Setup's detector with the runtime's status command run in a throw-away
// home (RunInThrowawayHome): a check never lets the program write the
// user's homes.
setup::RuntimeAuthStatus DetectAuthInThrowawayHome(const ctx::Context& ctx,
                                                      const std::string& runtime);

// A runtime's sign-in as setup's detector reports it.
class RuntimeAuthCheck final : public doctor::Check {
 public:
  // id: the check id; runtime: the runtime asked about; enabled: setup
  // enabled it; detector: "" for DetectAuthInThrowawayHome.
  RuntimeAuthCheck(std::string id, std::string runtime, bool enabled, AuthDetector detector = {})
      : id_(std::move(id)), runtime_(std::move(runtime)), enabled_(enabled),
        detector_(std::move(detector)) {}
  std::string Name() const override { return id_; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;

 private:
  std::string id_, runtime_;
  bool enabled_;
  AuthDetector detector_;
};

// codex_auth_status. With neither RunFn nor EnvAPIKey set it is the
// detector's answer for the codex row (what the doctor command builds);
// with either set it probes by itself: the key, else `codex login status`.
// The program's output passes through the secret redactor before it is
// evidence, since a signed-in status line may echo a token.
struct CodexAuthStatusCheck final : doctor::Check {
  std::string Runtime;  // the row asked about and named in the texts
  bool CodexEnabled = false;
  // Runs program with args; combined output and the failure.
  std::function<std::pair<std::string, Error>(const ctx::Context&, const std::string& program,
                                              const std::vector<std::string>& args)>
      RunFn;
  std::string EnvAPIKey;
  std::function<Result<std::string>(const std::string&)> LookPathFn;  // "": PATH
  AuthDetector Detector;  // "": DetectAuthInThrowawayHome

  std::string Name() const override { return "codex_auth_status"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct OnboardIncompleteCheck final : doctor::Check {
  std::string ConfigPath;  // "": the user config.yaml
  std::string WorkDir;     // "": the working folder
  std::string UserHome;    // "": $HOME
  std::string SessionPath;  // "": the default session store

  std::string Name() const override { return "onboard_incomplete"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::doctorchecks
