/*
 * Loads the stored account session and turns the outcome into a doctor finding. Problems are
 * reported through the status and evidence, while the returned Error stays empty on each path.
 */
#include "install/checks/account.h"

#include <fmt/format.h>

#include "platform/fsutil/errors.h"
#include "secrets/auth/store.h"

namespace zv::checks {

Error ZolvaneAuthSessionCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out = doctor::CheckResult{};
  auth::Store store;
  if (!SessionPath.empty()) {
    store.Path = SessionPath;
    store.slot = auth::Slot::kAny;
  } else {
    auto def = auth::DefaultStore();
    if (!def.ok()) {
      out.Status = doctor::kFail;
      out.Evidence = def.error().Message();
      return {};
    }
    store = *def;
  }
  auto session = store.Load();
  if (!session.ok()) {
    // Having no session file is an ordinary logged-out state, so it only warns. A file that exists
    // but does not load fails, and its fix logs out before logging in again.
    if (fsutil::IsNotExist(session.error())) {
      out.Status = doctor::kWarn;
      out.Evidence = "not logged in; remote kit install/update requires an Zolvane account session";
      out.FixCmd = "zv login";
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "session file is invalid: " + session.error().Message();
      out.FixCmd = "zv logout && zv login";
    }
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = fmt::format("logged in as {} via {}", session->Email, session->AuthMethod);
  return {};
}

}  // namespace zv::checks
