// Rolling back install transactions whose process died.
//
// An install transaction keeps its journal and pre-image copies under
// <home>/state/emit-journals/<id>/ and holds an flock on its owner.lock while
// it runs. The taker of the kit lifecycle lock runs this pass before it
// writes anything: a journal whose owner lock can be taken belongs to a
// process that is gone. An open one is rolled back with the usual conflict
// rules (a file changed since zv wrote it is kept, saved and reported); a
// committed one runs its recorded clean-ups; then the directory is removed.
// A file is put back only while it holds the dead run's intent, and a folder
// the user works in too is never restored whole. Problems are warning lines:
// the command goes on, and nothing of an unreadable journal is removed.
//
// Design: docs/design/install-transaction.md
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"

namespace zv::installtxn {

void RecoverInterruptedTransactions(const ctx::Context& ctx, const std::string& home,
                                    std::vector<std::string>* warnings);

}  // namespace zv::installtxn
