// The error values of the secret-sync engine that callers test by
// identity. Each is returned plain or wrapped ("<value>: detail"), never
// re-worded, so a caller's errors::Is holds through any detail added.
#pragma once

#include "base/errors/result.h"

namespace zv::secretsync {

// "secretsync: invalid options": the base of every refused option, read
// as "secretsync: invalid options: <detail>".
const Error& ErrInvalidOptions();
const Error& ErrCorruptState();     // "secretsync: sync state is corrupt; purge it and re-enroll"
const Error& ErrNotEnabled();       // "secretsync: sync is not enabled"
const Error& ErrAlreadyEnabled();   // "secretsync: sync is already enabled"
const Error& ErrSetupIncomplete();  // "secretsync: sync setup is incomplete; resume it"
const Error& ErrDeviceRemoved();    // "secretsync: this device was removed from the vault"
// "secretsync: the enrollment code is malformed": every failure to read or
// write a join or offer code wraps it.
const Error& ErrEnrollmentCodeMalformed();

}  // namespace zv::secretsync
