// The doctor checks of Codex's suite, built for the runtime row's
// doctor-check hook: the doctor command asks the row for a check by id and
// never includes this package. Each check is built with the run's
// enabled flag and its defaults otherwise.
#pragma once

#include <string_view>

#include "install/doctor/doctor.h"

namespace zv::codex {

// Null for an id this suite does not build.
doctor::CheckPtr DoctorCheck(std::string_view check_id, bool enabled);

}  // namespace zv::codex
