// The product home's journals are trusted only when no other user can have
// written them.
//
// Recovery acts on what an open journal names: it removes and restores the
// folders listed there. A journal planted by someone else (in a home other
// users can write, or owned by another user) would make the next install
// delete whatever it names. Before any journal is read, the home, its state
// folder, every journal folder and every file in them must be owned by the
// user running zv (root's own for root) and writable by nobody else, the
// rule git applies to a repository it is asked to trust.
#pragma once

#include <string>

#include "base/errors/error.h"

namespace zv::installtxn {

// No error when the home and its journals pass (or do not exist yet);
// otherwise a security refusal (exit code 7) that names every path that
// failed and how to put it right.
Error CheckJournalTreeOwnership(const std::string& home);

}  // namespace zv::installtxn
