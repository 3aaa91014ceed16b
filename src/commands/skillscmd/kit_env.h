// The run frame every `skills kit` command shares: the kit environment
// (kits/personalkitengine's KitResolver) with the command's run context and
// its registry opener bound to the running command, how a failure is
// reported (redacted, then through the run context), and the home-only
// operation scope of the commands that change only the home.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/skillscmd/vendra_run.h"
#include "kits/personalkitengine/personalkitengine.h"

namespace zv::skillscmd {

struct KitEnv : personalkitengine::KitResolver {
  std::shared_ptr<VendraRun> run;  // NOLINT(readability-identifier-naming)
  // The error the command returns: redacted, then through the run context.
  Error Fail(const Error& err, const std::vector<std::string>& extra = {}) const;
  // The registry bases open through opener, called with cmd.
  void BindOpener(cmdtree::Command& cmd, const VendraOpener& opener);
};

KitEnv NewKitEnv(cmdtree::Command& cmd, const std::string& kitsDirFlag);
// The global operation scope for the commands that change only the home;
// the returned function restores the previous one.
// Formerly `homeOnlyScope`.
std::function<void()> EnterHomeOnlyScope(cmdtree::Command& cmd);
// EnterHomeOnlyScope for one block: the previous scope comes back on every way out.
class HomeOnlyScope {
 public:
  explicit HomeOnlyScope(cmdtree::Command& cmd) : restore_(EnterHomeOnlyScope(cmd)) {}
  ~HomeOnlyScope() {
    if (restore_) restore_();
  }
  HomeOnlyScope(const HomeOnlyScope&) = delete;
  HomeOnlyScope& operator=(const HomeOnlyScope&) = delete;

 private:
  std::function<void()> restore_;
};

// The frame of a kit command's run: the home-only scope, restored on every
// way out once the environment is gone, and the kit environment with the
// command's Vendra opener.
struct KitRunFrame {
  KitRunFrame(cmdtree::Command& cmd, const std::string& kitsDirFlag, const VendraOpener& opener);
  KitRunFrame(const KitRunFrame&) = delete;
  KitRunFrame& operator=(const KitRunFrame&) = delete;

 private:
  HomeOnlyScope scope_;  // declared before env: set up first, undone last

 public:
  KitEnv env;  // NOLINT(readability-identifier-naming)
};

}  // namespace zv::skillscmd
