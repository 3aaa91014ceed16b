// The doctor checks of Cursor's suite, built for the runtime row's
// doctor-check hook: the Cursor Agent program (cursor_binary_present) and
// whether the Cursor home accepts new files (cursor_home_writable). Neither
// fails; a home not yet made is the first-run state.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "install/doctor/doctor.h"

namespace zv::cursor {

struct CursorBinaryPresentCheck final : doctor::Check {
  bool CursorEnabled = false;
  std::function<Result<std::string>(const std::string& name)> LookPathFn;  // empty: PATH

  std::string Name() const override { return "cursor_binary_present"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

struct CursorHomeWritableCheck final : doctor::Check {
  bool CursorEnabled = false;
  // The folder holding .cursor; empty: ZOLVANE_CURSOR_HOME, else the user home.
  std::string HomeRoot;

  std::string Name() const override { return "cursor_home_writable"; }
  Error Run(const ctx::Context& ctx, doctor::CheckResult& out) const override;
};

// Null for an id this suite does not build.
doctor::CheckPtr DoctorCheck(std::string_view check_id, bool enabled);

}  // namespace zv::cursor
