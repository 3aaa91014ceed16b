// One mapping from a skill evolution failure to the coded error of the
// skills commands: the exit code, the JSON error code and the message.
//
// skills improve, skills evolution and the review approval all report
// through ImproveError, so one evolution code means one exit code in every
// command: 2 for a request the user can correct, 4 while another run holds
// the kit lifecycle lock, 5 when nothing matches, 6 for drift or conflict,
// 7 for anything that touches scope, ownership or secrets, 1 otherwise. A
// cancelled run says so whatever else its chain carries, and a failure
// without a known code never shows its cause's text: the engine words its
// own details free of local paths, an unknown cause may not be.
#pragma once

#include "base/errors/error.h"

namespace zv::skillevolution {

// The coded command error of an evolution failure; total and pure.
Error ImproveError(const Error& err);

}  // namespace zv::skillevolution
