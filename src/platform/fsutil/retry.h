// The one retry policy for transient Windows sharing errors.
//
// A file that another process (an editor, a virus scanner, an indexer) holds
// open without delete sharing cannot be replaced or opened for a moment.
// Renames, replacing renames and reads of replaceable files retry such
// errors: at most 20 attempts within 4 seconds from the first, waiting
// 25 ms before the second attempt and doubling up to 350 ms, plus a jitter of
// up to a fifth of the wait. Only ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED
// and ERROR_LOCK_VIOLATION anywhere in the error chain are transient; the
// host's own errors (errno) never are, so here a step runs once.
#pragma once

#include <chrono>
#include <functional>

#include "base/errors/error.h"

namespace zv::fsutil {

// True when the chain carries one of the three transient Windows codes.
// Formerly renameIsTransient.
bool RenameIsTransient(const Error& err);

// A stop marker: returned by a step, it ends the retry at once; the error
// it wraps is the one to report (see unwrapRenameStop).
// Formerly renameStop.
Error RenameStop(Error inner);
// The error inside a stop marker; any other error unchanged.
Error UnwrapRenameStop(const Error& err);

// Runs step under the policy: success, a non-transient error or a stop
// marker end it; when attempts or budget run out, the last transient error
// is returned.
// Formerly retryTransientRename.
Error RetryTransientRename(const std::function<Error()>& step);

// The clock and sleep the policy uses: `now` gives the wall-clock time since
// the Unix epoch (the jitter is taken from its nanoseconds). Tests replace
// them to drive the policy without waiting; SwapRetryClock returns the
// previous pair.
struct RetryClock {
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
RetryClock SwapRetryClock(RetryClock clock);

}  // namespace zv::fsutil
