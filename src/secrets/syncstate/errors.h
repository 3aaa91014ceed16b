// The fixed error values of the sync state database. Callers test them by
// identity through any wrapping; the package returns them plain or wrapped
// once as "<value>: <detail>".
#pragma once

#include "base/errors/error.h"

namespace zv::syncstate {

// "syncstate: invalid input": a malformed argument; nothing was written.
const Error& ErrInvalidInput();
// "syncstate: refused a change that would move sync state backwards": the
// change would move verified state back or onto a fork; the sync engine turns
// it into its "rollback" alarm.
const Error& ErrRollback();
// "syncstate: the relay audit queue is full".
const Error& ErrRelayAuditFull();
// "syncstate: unsafe sync state path": a link, or an entry that is not the
// directory or regular file expected.
const Error& ErrUnsafePath();
// "syncstate: unsupported sync database schema".
const Error& ErrUnsupportedSchema();
// "syncstate: write inside a read-only transaction".
const Error& ErrReadOnly();
// "syncstate: no sync.db: file does not exist": a read-only open found no
// database (or no directory). It is also a file-not-found condition
// (fsutil::IsNotExist holds).
const Error& ErrNoDatabase();

}  // namespace zv::syncstate
