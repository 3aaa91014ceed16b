/*
 * Sets up and tears down what a kit command's run works with. The frame first enters the home-only
 * scope, which replaces the command's context, and then builds the environment from that context.
 * Failures leave through Fail, which redacts them before the run reports them.
 */
#include "commands/skillscmd/kit_env.h"

#include "install/skillstore/mode.h"
#include "platform/env/env.h"
#include "secrets/secrets/vault.h"

namespace zv::skillscmd {

Error KitEnv::Fail(const Error& err, const std::vector<std::string>& extra) const {
  return run->Fail(personalkitengine::RedactKitError(err, Redactions(extra)));
}

void KitEnv::BindOpener(cmdtree::Command& cmd, const VendraOpener& opener) {
  if (!opener) return vendra->SetOpener(nullptr);
  cmdtree::Command* c = &cmd;
  // Keeps a raw pointer to the command, which must therefore outlive every use of this opener.
  vendra->SetOpener([opener, c] { return opener(*c); });
}

// ---- the environment ------------------------------------------------------------

KitEnv NewKitEnv(cmdtree::Command& cmd, const std::string& kitsDirFlag) {
  KitEnv e;
  e.run = std::make_shared<VendraRun>(NewVendraRun(cmd));
  e.ctx = secrets::WithVaultUnlock(cmd.Context());
  const std::string fromEnv = env::Get("ZOLVANE_KITS_DIR");
  // An empty ZOLVANE_KITS_DIR counts as unset; kitsDirDefault marks only the ./kits fallback.
  if (!kitsDirFlag.empty()) {
    e.kitsDir = kitsDirFlag;
  } else if (!fromEnv.empty()) {
    e.kitsDir = fromEnv;
  } else {
    e.kitsDir = "./kits";
    e.kitsDirDefault = true;
  }
  e.vendra = std::make_shared<personalkitengine::LazyVendraBases>();
  return e;
}

std::function<void()> EnterHomeOnlyScope(cmdtree::Command& cmd) {
  cmd.SetContext(skillstore::WithOperationScope(cmd.Context(), true, ""));
  return skillstore::SetOperationScope(true, "");
}

KitRunFrame::KitRunFrame(cmdtree::Command& cmd, const std::string& kitsDirFlag,
                         const VendraOpener& opener)
    : scope_(cmd), env(NewKitEnv(cmd, kitsDirFlag)) {
  env.BindOpener(cmd, opener);
}

}  // namespace zv::skillscmd
