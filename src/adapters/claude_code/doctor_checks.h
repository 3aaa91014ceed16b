// The doctor checks of Claude Code's suite, built for the runtime row's
// doctor-check hook: the doctor command asks the row for a check by id and
// never includes this package. Every check is built with its defaults (the
// environment's homes and roots, the working folder).
#pragma once

#include <string_view>

#include "install/doctor/doctor.h"

namespace zv::claude_code {

// Null for an id this suite does not build.
doctor::CheckPtr DoctorCheck(std::string_view check_id, bool enabled);

}  // namespace zv::claude_code
