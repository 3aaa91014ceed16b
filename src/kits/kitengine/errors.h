// The refusals of the kit install commands: a command error that carries an
// exit code, and the mark of an install that was refused before anything was
// written, which every caller (command line, desktop window, dashboard)
// tests to know the install was not touched.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zv::kitengine {

// "kit install rejected before any write was attempted".
const Error& ErrInstallNotAttempted();
// "init: aborted by user": every install question the user declines.
const Error& ErrInstallAborted();

// A refusal with its exit code (0 counts as 1). Its public summary is the
// wrapped error's own message, so the error box shows it unredacted.
Error CommandError(int code, const Error& err);
Error CommandError(int code, std::string message);

// An absent error stays absent; one that already matches
// ErrInstallNotAttempted is returned unchanged; any other is wrapped so that
// it matches both itself and the sentinel, with its message unchanged.
Error MarkInstallNotAttempted(const Error& err);

}  // namespace zv::kitengine
