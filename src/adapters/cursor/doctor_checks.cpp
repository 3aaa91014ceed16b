/*
 * Builds and runs two diagnostic checks for Cursor, one for the agent program and one for its home
 * folder. Each reports through the result's status and evidence and returns no error, even when
 * the thing it looks for is missing. When the adapter is disabled, both skip before touching the
 * environment or the disk.
 */
#include "adapters/cursor/doctor_checks.h"

#include <fmt/format.h>

#include "adapters/cursor/binary.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "install/doctor/writeprobe.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::cursor {

namespace {

constexpr const char* kCursorDisabled = "cursor adapter not enabled in setup";

}  // namespace

Error CursorBinaryPresentCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CursorEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCursorDisabled;
    return {};
  }
  // Stays null when no lookup was injected, which makes ResolveBinary search the PATH.
  LookPathFunc look;
  if (LookPathFn) look = LookPathFn;
  auto found = ResolveBinary(look);
  if (found.ok()) {
    out.Status = doctor::kOK;
    out.Evidence = "Cursor Agent CLI found at " + *found;
    return {};
  }
  out.Status = doctor::kWarn;
  out.Evidence = "Cursor Agent CLI binary not found — install `agent` or set ZOLVANE_CURSOR_BIN";
  return {};
}

Error CursorHomeWritableCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  if (!CursorEnabled) {
    out.Status = doctor::kSkip;
    out.Evidence = kCursorDisabled;
    return {};
  }
  // The first non-empty source wins: the field, then the environment variable, then the user's
  // home. Each names the folder that holds .cursor, not .cursor itself.
  std::string root = HomeRoot;
  if (root.empty()) {
    if (std::string env_root = env::Get("ZOLVANE_CURSOR_HOME"); !env_root.empty()) {
      root = pathx::Clean(env_root);
    } else {
      auto user = framework::UserHome();
      if (!user.ok()) {
        out.Status = doctor::kWarn;
        out.Evidence = "cursor_home_writable: cannot resolve cursor home: " + user.error().Message();
        return {};
      }
      root = *user;
    }
  }
  const std::string home = pathx::Join({root, ".cursor"});
  // Set ahead of the probes so that each failure below only has to fill in the evidence; the good
  // outcomes overwrite it.
  out.Status = doctor::kWarn;
  auto info = fsutil::Stat(home);
  if (!info.ok()) {
    // Only a missing folder counts as fine; other stat failures, such as denied access, stay
    // warnings.
    if (fsutil::IsNotExist(info.error())) {
      out.Status = doctor::kOK;
      out.Evidence = "cursor home not yet created (first-run state)";
      return {};
    }
    out.Evidence = fmt::format("cursor_home_writable: stat {}: {}", home, info.error().Message());
    return {};
  }
  if (!info->IsDir()) {
    out.Evidence = fmt::format("cursor_home_writable: {} exists but is not a directory", home);
    return {};
  }
  // Comes last because the probe needs an existing directory.
  if (Error e = doctor::ProbeDirWritable(home)) {
    out.Evidence = fmt::format("cursor home {} is not writable: {}", home, e.Message());
    return {};
  }
  out.Status = doctor::kOK;
  out.Evidence = "cursor home writable at " + home;
  return {};
}

// Only the enabled flag is set here; the lookup and home root stay empty, so the checks use the
// real environment.
doctor::CheckPtr DoctorCheck(std::string_view id, bool enabled) {
  if (id == "cursor_binary_present") {
    auto c = std::make_shared<CursorBinaryPresentCheck>();
    c->CursorEnabled = enabled;
    return c;
  }
  if (id == "cursor_home_writable") {
    auto c = std::make_shared<CursorHomeWritableCheck>();
    c->CursorEnabled = enabled;
    return c;
  }
  return nullptr;
}

}  // namespace zv::cursor
