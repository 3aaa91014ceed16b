// Replacing the executable in place, under the update lock.
//
// The lock is a one-byte record lock on "<target>.zv-update.lock". Under it
// the target is read again: already the new bytes means nothing to do, and
// bytes other than the ones seen before the download (the pre-image) mean
// another process changed it. Otherwise the new executable goes to a
// flushed sibling temporary, the old one is kept as a hard-link backup, and
// one rename puts the new file at the name: a process that has the old file
// open keeps reading the old file whole, and the name is never missing. The
// result is read back; on a mismatch the backup is renamed back.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/binaryupdate/extract.h"

namespace zv::binaryupdate {

// "binaryupdate: concurrent update detected": the target changed since the
// update read it.
const Error& ErrConcurrentUpdate();
// "binaryupdate: rollback failed": every failure to restore a target wraps it.
const Error& ErrRollbackFailed();

std::string UpdateLockPath(const std::string& target);

// preimage_sha256 empty: no pre-image test.
Error ReplaceExecutable(const ctx::Context& ctx, const std::string& target,
                        std::string_view preimage_sha256, const ExtractedExecutable& exe);

}  // namespace zv::binaryupdate
