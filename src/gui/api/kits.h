// KitsAPI: the page's kits and skills screens. Lists kits and skills
// through a Loader (the local kit loader in practice), returns the skill
// graph, and activates kits from the local kits directory or the registry.
//
// Every activation runs under a fresh background context, so closing the
// page does not cancel an install half way. Each activation that reached
// the install service is recorded in the activity feed ("kit.install");
// refusals before any write leave no record, since nothing changed. A
// successful activation marks the loader's install state stale, which also
// makes the shared kits source resolve again. The kit-recovery object
// repeats interrupted remote activations through ActivateRemoteKit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "kits/kitengine/service.h"
#include "gui/api/dispatch.h"
#include "gui/api/localkits.h"
#include "secrets/auth/session.h"

namespace zv::api {

// The request of both activation methods.
struct RemoteKitActivationDTO {
  std::string KitID, Target, Runtime, ProjectDir, RegistryURL, Channel, Version;
  bool Global = false, Force = false, PluginMode = false, TransitionApproved = false;
  std::vector<std::string> Skills, ExcludeSkills;
};
Result<RemoteKitActivationDTO> ActivationFromJSON(const json::Value& v);
json::Value ActivationToJSON(const RemoteKitActivationDTO& r);

struct InitResultDTO {
  std::string Kit, Target, Mode, InstallMode, Scope, OutDir;
  int64_t FilesWritten = 0, SkillsSelected = 0, SkillsAvailable = 0;
  std::vector<std::string> Warnings, Notices;
  bool Success = false;
  std::string SnapshotID;
};
json::Value InitResultToJSON(const InitResultDTO& r);
// The page's form of an install outcome; the snapshot is the runtime
// snapshot, else the forced install's.
InitResultDTO InitResultFromOutcome(const kitengine::InstallOutcome& o);

struct KitsDeps {
  // The desktop window's sign-in; unset: the app slot of the session store.
  std::function<Result<auth::Session>()> LoadSession;
  // Unset: kitengine::InstallRemoteKitWithOptions.
  std::function<Result<kitengine::InstallOutcome>(
      const ctx::Context&, const std::string& kit, const std::string& runtime,
      const RemoteKitActivationDTO& req, const std::string& current_version,
      const kitengine::InstallModeOptions& mode)>
      InstallRemote;
};

class KitsAPI {
 public:
  KitsAPI(std::shared_ptr<Loader> loader, std::string version, std::string home,
          KitsDeps deps = {});

  Result<std::vector<KitDTO>> ListKits();
  Result<std::vector<SkillDTO>> ListSkills(const std::string& kit);
  Result<skillgraph::Graph> ListSkillGraph(const skillgraph::Options& opts);
  Error ActivateKit(const std::string& kit);
  Result<InitResultDTO> ActivateLocalKit(const RemoteKitActivationDTO& req);
  Result<InitResultDTO> ActivateRemoteKit(const RemoteKitActivationDTO& req);

 private:
  Result<InitResultDTO> Finish(const RemoteKitActivationDTO& req, const std::string& runtime,
                               Result<kitengine::InstallOutcome> r);
  void InvalidateInstallState();

  std::shared_ptr<Loader> loader_;
  std::string currentVersion_;
  std::string home_;
  KitsDeps deps_;
};

// The runtime of a request: runtime trimmed, else target.
std::string ActivationRuntime(const RemoteKitActivationDTO& req);

// KitsAPI bound as api.KitsAPI.
std::shared_ptr<BoundObject> BindKitsAPI(std::shared_ptr<KitsAPI> api);

}  // namespace zv::api
