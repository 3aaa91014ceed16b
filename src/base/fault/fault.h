// Named fault points for crash and failure tests.
//
// Code that must survive a crash or an I/O failure at a given step calls
// Hit("package.step") there. A normal zv process never installs a hook, so
// Hit is one atomic load and returns no error. Only the test support library
// (tests/support/faults.h) installs a hook; it reads the test's environment
// and either stops the process at the point or makes the call fail there.
// The zv executable links no code that installs a hook, so no environment
// setting can reach a fault in a shipped binary.
#pragma once

#include <string_view>

#include "base/errors/error.h"

namespace zv::fault {

// The error to fail with at this point, or no error. A hook may also end the
// process here and not return at all.
Error Hit(std::string_view point);

// True only while a hook is installed. Code that would pay for a fault
// point (say, splitting one write in two to put a point between the halves)
// asks this first and takes the plain path when nothing can stop it there.
bool Armed();

// A hook receives the point's name. Installing nullptr removes it.
using Hook = Error (*)(std::string_view point);
void SetHook(Hook hook);

}  // namespace zv::fault
