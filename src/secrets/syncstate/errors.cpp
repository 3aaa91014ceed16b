#include "secrets/syncstate/errors.h"

#include <cerrno>

#include "platform/fsutil/errors.h"

namespace zv::syncstate {

ZV_DEFINE_SENTINEL(ErrInvalidInput, "syncstate: invalid input")
ZV_DEFINE_SENTINEL(ErrRollback, "syncstate: refused a change that would move sync state backwards")
ZV_DEFINE_SENTINEL(ErrRelayAuditFull, "syncstate: the relay audit queue is full")
ZV_DEFINE_SENTINEL(ErrUnsafePath, "syncstate: unsafe sync state path")
ZV_DEFINE_SENTINEL(ErrUnsupportedSchema, "syncstate: unsupported sync database schema")
ZV_DEFINE_SENTINEL(ErrReadOnly, "syncstate: write inside a read-only transaction")

const Error& ErrNoDatabase() {
  // The platform's not-found text on every system, so the message is the
  // same wherever the store runs; the wrapped errno makes it a not-found.
  static const Error e =
      Error::SentinelWrapping("syncstate: no sync.db: file does not exist",
                              {Error::Typed("file does not exist", fsutil::SysError{ENOENT})});
  return e;
}

}  // namespace zv::syncstate
