#include "secrets/secretsync/open.h"

namespace zv::secretsync {

ZV_DEFINE_SENTINEL(ErrNoSignInCheck, "secretsync: no sign-in check was given; nothing was opened")
ZV_DEFINE_SENTINEL(ErrNoKeystoreService, "secretsync: no keystore service was given")
ZV_DEFINE_SENTINEL(ErrNoTokenService, "secretsync: no vault token service was given")

OpenedSync::~OpenedSync() {
  if (engine) (void)engine->Close();
}

secrets::PassphrasePrompt PromptOf(const OpenRequest& req) {
  if (req.Prompt) return req.Prompt;
  return [](const ctx::Context&, secrets::PassphrasePurpose) -> Result<age::SecretBytes> {
    return secrets::ErrNoTerminal();
  };
}

}  // namespace zv::secretsync
