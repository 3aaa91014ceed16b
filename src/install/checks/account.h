// The doctor check zolvane_auth_session: whether the product's own account
// session can be read, so that remote kit installs and updates can sign
// their requests. It names the e-mail address and the sign-in method only,
// never a token.
#pragma once

#include <string>

#include "install/doctor/doctor.h"

namespace zv::checks {

struct ZolvaneAuthSessionCheck final : doctor::Check {
  // "": the default store (the command line's session). Set: a store on
  // that file reading the command line's session, else the desktop one.
  std::string SessionPath;

  std::string Name() const override { return "zolvane_auth_session"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

}  // namespace zv::checks
