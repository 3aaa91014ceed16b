// Process resource limits.
//
// An install holds a handle on each file it journals until the commit, so
// main.cpp raises the soft open-file limit to the hard one at start.
#pragma once

namespace zv::procx {

// Raises this process's soft limit on open files to its hard limit and
// returns the soft limit in force afterwards (unchanged when raising fails).
// An install keeps a handle on every file it journals until it commits, so
// a large kit needs more than the common default soft limit of 1024; the
// hard limit is what the administrator allows.
long RaiseOpenFileLimit();

}  // namespace zv::procx
