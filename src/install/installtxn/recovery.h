// Rolling back install transactions whose process died.
//
// An install transaction keeps its journal and pre-image copies under
// <home>/state/emit-journals/<id>/ and holds an flock on its owner.lock for
// as long as it runs. The taker of the kit lifecycle lock runs this pass
// before it writes anything: every journal whose owner lock can be taken
// belongs to a process that is gone. An open one is rolled back with the
// usual conflict rules (a file changed since zv wrote it is kept, saved
// and reported); a committed one only lost its clean-up; either way the
// directory is removed afterwards. Problems are warning lines: the command
// goes on, and nothing of a journal that cannot be read is removed.
//
// An announcement may carry the write's intent: the digest the file will hold
// (the planned skill files of an install or refresh, a configuration strip's
// output), the absent image for a removal, or "unchanged" until a later intent
// says otherwise (every file an uninstall journals). After a crash a file the
// journal has no post-image for is put back only while it holds exactly its
// intent: anything else there (a user's edit of a file the dead run never
// reached) stays, is named on standard error with the copy of its earlier
// content, saved under its whole path in <home>/recovery/rollback-<time>-<n>/.
// A write announced without an intent (an adapter's single write announced
// right before it is made) is still put back, the content it replaced saved
// the same way. Siblings a killed configuration strip left (.zv-tmp.<name>.<8
// hex>.stage) go with the entry's recovery when their bytes are ones the
// journal proves zv's.
//
// Clean-ups that run after a commit (the empty folders an uninstall leaves)
// are recorded in the journal before the commit line; a kill after the commit
// leaves them to the next lifecycle lock taker, which runs them before it
// removes the journal. The same taker removes fsutil's own temporary files
// from <home>/state/agent-models/<runtime>/, whose only writers hold that
// lock.
//
// Recovery after a crash never restores whole a folder the user works in too:
// the install marks a project's .claude and .agents as shared targets, and
// recovery puts back only the files the journal announced (each only while it
// still holds what the dead run wrote) and what the run removed whole, where
// nothing stands now. zv's own lifecycle folders are restored whole. kit
// install decides whether its folders are occupied under the lifecycle lock,
// after that recovery.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"

namespace zv::installtxn {

void RecoverInterruptedTransactions(const ctx::Context& ctx, const std::string& home,
                                    std::vector<std::string>* warnings);

}  // namespace zv::installtxn
