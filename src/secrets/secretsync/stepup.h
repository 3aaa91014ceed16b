// The code exchange of the email step-up: a one-time code mailed to the
// command-line sign-in's address, and the code checked and saved as the
// email sign-in for sync in the session document's vault slot, beside the
// command-line sign-in, which stays as it is. The caller asks for the code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/auth/client.h"
#include "secrets/auth/session.h"
#include "secrets/auth/store.h"

namespace zv::secretsync {

// What the step-up's code exchange reaches the registry through. Without
// an OTP client no code is sent or checked; without a revoke a replaced
// API-key device session is left to expire, as a failed revoke leaves it.
struct StepUpCodeServices {
  std::function<auth::Client(const std::string& registry)> OTPClient;
  std::function<void(const ctx::Context&, const std::string& registry, const auth::Session&)>
      Revoke;
};
// Mails a code to the command-line sign-in's address; returns the address.
Result<std::string> SendStepUpCode(const ctx::Context& ctx, const StepUpCodeServices& services,
                                   const auth::Store& store, const std::string& registry);
// Verifies the code and saves the email sign-in for sync; a replaced
// API-key device session is revoked (best effort).
Error SaveStepUpCode(const ctx::Context& ctx, const StepUpCodeServices& services,
                     const auth::Store& store, const std::string& registry, std::string_view code);
// The command-line sign-in of the store.
Result<auth::Session> ReadCLISession(const auth::Store& store);

}  // namespace zv::secretsync
