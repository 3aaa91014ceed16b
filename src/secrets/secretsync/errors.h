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

// The vault, the cycle and settlement.
const Error& ErrConfigUnreadable();  // "secretsync: sync config is unreadable"
const Error& ErrNoSetupToResume();   // "secretsync: there is no sync setup to resume"
const Error&
ErrVaultKeyMissing();  // "secretsync: this device holds no vault key for the needed key epoch"
const Error& ErrServerSyncOff();  // "secretsync: the vault server has sync turned off"
const Error& ErrLimitMissing();   // "secretsync: the vault server did not publish a required limit"
const Error&
ErrMembershipChurn();  // "secretsync: the vault membership kept changing during the pull; retry"
const Error& ErrMassDelete();  // "secretsync: too many deletions in one cycle; nothing was pushed"
const Error& ErrRecordRefused();  // "secretsync: the vault server refused a record"
const Error& ErrOverQuota();      // "secretsync: the vault server refused a write over quota"
const Error& ErrAuditAhead();     // "secretsync: the vault audit stream is ahead of the verified
                                  // membership; sync again"
const Error& ErrAuditRefused();   // "secretsync: the vault audit stream holds an entry this device
                                  // cannot accept; nothing was appended"
const Error&
ErrAuditUpdateRefused();  // "secretsync: the vault refused the audit stream update; secrets synced"
const Error& ErrNotSynced();   // "secretsync: the secret is not synced"
const Error& ErrNoConflict();  // "secretsync: the secret has no open conflict"
const Error&
ErrUnsentChanges();  // "secretsync: the secret has changes not yet sent; sync, then settle"
const Error& ErrNoSuchBranch();  // "secretsync: the secret has no such conflict branch"
const Error& ErrNoLookup();      // "secretsync: the vault server offers no name lookup"
const Error&
ErrUnfinishedEnrollment();  // "secretsync: a device join or recovery did not finish; run it again"
const Error&
ErrRotationStopped();  // "secretsync: a device key rotation was stopped; resume it first"
const Error&
ErrRecoveryRotationStopped();  // "secretsync: a recovery-key rotation was stopped; resume it first"
// Vault creation, enrolment and membership changes.
const Error&
ErrAlreadyMember();  // "secretsync: that device is or was already a member of this vault"
const Error& ErrSASMismatch();  // "secretsync: the confirmation code does not match"
const Error&
ErrNotAddedInTime();  // "secretsync: the device was not added before the wait ended"
const Error&
ErrOfferMismatch();  // "secretsync: the offer code does not match this device's join request"
const Error& ErrKitNotWritten();  // "secretsync: the recovery kit could not be written; nothing
                                  // was uploaded"
const Error&
ErrRecoverySecretWrong();  // "secretsync: the recovery password or recovery key is wrong"
const Error& ErrNoRecoveryBundle();  // "secretsync: the vault server holds no recovery bundle"
// "secretsync: there is no recovery in progress on this device"
const Error& ErrNoRecovery();
// "secretsync: this recovery already turned sync on here; run `zv secrets
// sync recover` again to finish it"
const Error& ErrRecoveryConfigured();
// "secretsync: the vault server refused this role change (bad_request), so
// the role is unchanged; ..."
const Error& ErrRoleChangeRefused();
const Error&
ErrNoJoin();  // "secretsync: there is no join request in progress; run devices add again"
const Error& ErrVaultIDTaken();  // "secretsync: the vault id is taken by another vault; start over"
const Error& ErrUnknownSetupState();  // "secretsync: unknown setup state"
// Device removal, members and roles, device key rotation.
const Error& ErrNotShared();  // "secretsync: member accounts exist only in shared vaults; this
                              // vault is not shared"
const Error& ErrNoSuchDevice();  // "secretsync: no current device matches that id"
const Error&
ErrAmbiguousDevice();  // "secretsync: the device id prefix matches more than one device"
const Error&
ErrNotHumanOwner();  // "secretsync: only a human owner device can change vault membership"
const Error& ErrNotMember();  // "secretsync: that account is not a member of this vault"
const Error& ErrLastOwner();  // "secretsync: the vault needs another owner account with a human
                              // device before this one can be demoted"
const Error& ErrUnsentItems();  // "secretsync: there are changes not yet sent; sync first"
const Error& ErrCannotRemoveSelf();  // "secretsync: this device cannot remove itself; remove it
                                     // from another device"
const Error& ErrCannotRemoveOwnAccount();  // "secretsync: this device cannot remove its own
                                           // account; remove it from a device of another owner
                                           // account"
// Rekey, recovery bundle reseal, recovery key rotation and recovery.
// "secretsync: another device replaced the recovery bundle, so a recovery
// kit shown for this change is not in effect; run the command again with
// the kit in effect"
const Error& ErrBundleReplaced();
// "secretsync: the pending recovery rotation is out of date and was
// dropped, so the recovery kit it showed is not in effect; run it again"
const Error& ErrRecoveryRotationOutOfDate();
// "secretsync: the recovery bundle predates the vault's current key; finish
// the stopped removal on a device that still syncs (`zv secrets devices
// remove --resume`), then recover again; if no device still syncs, this
// bundle cannot recover the vault"
const Error& ErrBundlePredates();
const Error&
ErrNothingToResume();  // "secretsync: there is no stopped operation to resume"
// Aliases callers test for: the corrupt sync state, and the sync state
// store's full relay audit queue.
inline const Error& ErrStateCorrupt() { return ErrCorruptState(); }
const Error& ErrRelayAuditFull();  // "syncstate: the relay audit queue is full"

// Remote access: approvals between devices and sandbox leases.
const Error&
ErrApprovalsNotServed();  // "secretsync: the vault server does not serve remote approvals"
const Error& ErrRemoteApprovalUnverified();  // "secretsync: the remote approval did not verify,
                                             // so nothing was granted"
const Error&
ErrTooManyOpenApprovals();  // "secretsync: too many remote approval requests are open"
// The same value as ErrVaultKeyMissing: one error, one text.
inline const Error& ErrNoVaultKeyForEpoch() { return ErrVaultKeyMissing(); }
const Error& ErrApproverNotAllowed();  // "secretsync: only a human owner or editor device can
                                       // answer an approval request"
const Error& ErrNoPendingApproval();  // "secretsync: no pending approval request has that id"
const Error& ErrAmbiguousApprovalPrefix();  // "secretsync: that id prefix names more than one
                                            // pending approval request"
const Error& ErrAllowDurationOutOfRange();  // "secretsync: the allow duration is outside what
                                            // the request accepts"
const Error& ErrNoPendingLease();  // "secretsync: no pending lease of this account has that id"
const Error& ErrLeaseGrantNotSent();  // "secretsync: the lease grant was not sent"
const Error& ErrLeaseCodeMismatch();  // "secretsync: the lease code does not match this lease
                                      // request; copy the full code the sandbox printed"
const Error& ErrLeaseLifetimeTooLong();  // "secretsync: the lease lifetime is longer than the
                                         // sandbox asked for"
const Error&
ErrLeasesNotServed();  // "secretsync: the vault server does not serve sandbox leases"

}  // namespace zv::secretsync
