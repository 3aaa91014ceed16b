/*
 * Defines one accessor function for each sentinel the header declares, so a new error needs a line
 * in both. Several texts name the user's next step, such as purging the state or resuming setup.
 */
#include "runtime/secretsync/errors.h"

namespace zv::secretsync {

ZV_DEFINE_SENTINEL(ErrInvalidOptions, "secretsync: invalid options")
ZV_DEFINE_SENTINEL(ErrCorruptState, "secretsync: sync state is corrupt; purge it and re-enroll")
ZV_DEFINE_SENTINEL(ErrNotEnabled, "secretsync: sync is not enabled")
ZV_DEFINE_SENTINEL(ErrAlreadyEnabled, "secretsync: sync is already enabled")
ZV_DEFINE_SENTINEL(ErrSetupIncomplete, "secretsync: sync setup is incomplete; resume it")
ZV_DEFINE_SENTINEL(ErrDeviceRemoved, "secretsync: this device was removed from the vault")
ZV_DEFINE_SENTINEL(ErrEnrollmentCodeMalformed, "secretsync: the enrollment code is malformed")

}  // namespace zv::secretsync
