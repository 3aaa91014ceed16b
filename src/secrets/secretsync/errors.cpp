/*
 * Supplies the definitions behind the error functions of the secret-sync engine. A call such as
 * ErrNotEnabled() yields a const Error&, which callers match with errors::Is, so a change of
 * wording does not disturb them, while returning a freshly built error with the same text would.
 * Almost everything is defined through ZV_DEFINE_SENTINEL. ErrRelayAuditFull is the exception: it
 * hands back the sync state store's own value, so a test under either namespace matches the same
 * error, and its text begins with "syncstate:" where the others begin with "secretsync:".
 */
#include "secrets/secretsync/errors.h"

#include "secrets/syncstate/errors.h"

namespace zv::secretsync {

// These texts tell the reader what to do next, some by naming a command such as "zv secrets sync
// recover", so a renamed command must be changed here as well. The header repeats the texts in its
// comments; keep the two in step. Several also promise what did not happen: ErrMassDelete says
// nothing was pushed, ErrKitNotWritten that nothing was uploaded, ErrAuditRefused that nothing was
// appended. Return such a value only from a path where that holds. Long texts are adjacent
// literals joined with nothing between them, so a piece that ends mid-sentence needs its trailing
// space.
ZV_DEFINE_SENTINEL(ErrInvalidOptions, "secretsync: invalid options")
ZV_DEFINE_SENTINEL(ErrCorruptState, "secretsync: sync state is corrupt; purge it and re-enroll")
ZV_DEFINE_SENTINEL(ErrNotEnabled, "secretsync: sync is not enabled")
ZV_DEFINE_SENTINEL(ErrAlreadyEnabled, "secretsync: sync is already enabled")
ZV_DEFINE_SENTINEL(ErrSetupIncomplete, "secretsync: sync setup is incomplete; resume it")
ZV_DEFINE_SENTINEL(ErrDeviceRemoved, "secretsync: this device was removed from the vault")
ZV_DEFINE_SENTINEL(ErrEnrollmentCodeMalformed, "secretsync: the enrollment code is malformed")
ZV_DEFINE_SENTINEL(ErrConfigUnreadable, "secretsync: sync config is unreadable")
ZV_DEFINE_SENTINEL(ErrNoSetupToResume, "secretsync: there is no sync setup to resume")
ZV_DEFINE_SENTINEL(ErrVaultKeyMissing,
                   "secretsync: this device holds no vault key for the needed key epoch")
ZV_DEFINE_SENTINEL(ErrServerSyncOff, "secretsync: the vault server has sync turned off")
ZV_DEFINE_SENTINEL(ErrLimitMissing, "secretsync: the vault server did not publish a required limit")
ZV_DEFINE_SENTINEL(ErrMembershipChurn,
                   "secretsync: the vault membership kept changing during the pull; retry")
ZV_DEFINE_SENTINEL(ErrMassDelete, "secretsync: too many deletions in one cycle; nothing was pushed")
ZV_DEFINE_SENTINEL(ErrRecordRefused, "secretsync: the vault server refused a record")
ZV_DEFINE_SENTINEL(ErrOverQuota, "secretsync: the vault server refused a write over quota")
ZV_DEFINE_SENTINEL(
    ErrAuditAhead,
    "secretsync: the vault audit stream is ahead of the verified membership; sync again")
ZV_DEFINE_SENTINEL(ErrAuditRefused,
                   "secretsync: the vault audit stream holds an entry this device cannot accept; "
                   "nothing was appended")
ZV_DEFINE_SENTINEL(ErrAuditUpdateRefused,
                   "secretsync: the vault refused the audit stream update; secrets synced")
ZV_DEFINE_SENTINEL(ErrNotSynced, "secretsync: the secret is not synced")
ZV_DEFINE_SENTINEL(ErrNoConflict, "secretsync: the secret has no open conflict")
ZV_DEFINE_SENTINEL(ErrUnsentChanges,
                   "secretsync: the secret has changes not yet sent; sync, then settle")
ZV_DEFINE_SENTINEL(ErrNoSuchBranch, "secretsync: the secret has no such conflict branch")
ZV_DEFINE_SENTINEL(ErrNoLookup, "secretsync: the vault server offers no name lookup")
ZV_DEFINE_SENTINEL(ErrUnfinishedEnrollment,
                   "secretsync: a device join or recovery did not finish; run it again")
ZV_DEFINE_SENTINEL(ErrRotationStopped,
                   "secretsync: a device key rotation was stopped; resume it first")
ZV_DEFINE_SENTINEL(ErrRecoveryRotationStopped,
                   "secretsync: a recovery-key rotation was stopped; resume it first")

ZV_DEFINE_SENTINEL(ErrAlreadyMember,
                   "secretsync: that device is or was already a member of this vault")
ZV_DEFINE_SENTINEL(ErrSASMismatch, "secretsync: the confirmation code does not match")
ZV_DEFINE_SENTINEL(ErrNotAddedInTime, "secretsync: the device was not added before the wait ended")
ZV_DEFINE_SENTINEL(ErrOfferMismatch,
                   "secretsync: the offer code does not match this device's join request")
ZV_DEFINE_SENTINEL(ErrKitNotWritten,
                   "secretsync: the recovery kit could not be written; nothing was uploaded")
ZV_DEFINE_SENTINEL(ErrRecoverySecretWrong,
                   "secretsync: the recovery password or recovery key is wrong")
ZV_DEFINE_SENTINEL(ErrNoRecoveryBundle, "secretsync: the vault server holds no recovery bundle")
ZV_DEFINE_SENTINEL(ErrNoRecovery, "secretsync: there is no recovery in progress on this device")
ZV_DEFINE_SENTINEL(ErrRecoveryConfigured,
                   "secretsync: this recovery already turned sync on here; run `zv secrets sync recover` again "
                   "to finish it")
ZV_DEFINE_SENTINEL(ErrRoleChangeRefused,
                   "secretsync: the vault server refused this role change (bad_request), so the "
                   "role is unchanged; update Zolvane on this device and try again, and if it "
                   "still fails run `zv secrets sync status` and report the error")
ZV_DEFINE_SENTINEL(ErrNoJoin,
                   "secretsync: there is no join request in progress; run devices add again")
ZV_DEFINE_SENTINEL(ErrVaultIDTaken, "secretsync: the vault id is taken by another vault; start over")
ZV_DEFINE_SENTINEL(ErrUnknownSetupState, "secretsync: unknown setup state")

ZV_DEFINE_SENTINEL(ErrNotShared,
                   "secretsync: member accounts exist only in shared vaults; this vault is not "
                   "shared")
ZV_DEFINE_SENTINEL(ErrNoSuchDevice, "secretsync: no current device matches that id")
ZV_DEFINE_SENTINEL(ErrAmbiguousDevice,
                   "secretsync: the device id prefix matches more than one device")
ZV_DEFINE_SENTINEL(ErrNotHumanOwner,
                   "secretsync: only a human owner device can change vault membership")
ZV_DEFINE_SENTINEL(ErrNotMember, "secretsync: that account is not a member of this vault")
ZV_DEFINE_SENTINEL(ErrLastOwner,
                   "secretsync: the vault needs another owner account with a human device "
                   "before this one can be demoted")
ZV_DEFINE_SENTINEL(ErrUnsentItems, "secretsync: there are changes not yet sent; sync first")
ZV_DEFINE_SENTINEL(ErrCannotRemoveSelf,
                   "secretsync: this device cannot remove itself; remove it from another device")
ZV_DEFINE_SENTINEL(ErrCannotRemoveOwnAccount,
                   "secretsync: this device cannot remove its own account; remove it from a "
                   "device of another owner account")
ZV_DEFINE_SENTINEL(ErrBundleReplaced,
                   "secretsync: another device replaced the recovery bundle, so a recovery kit "
                   "shown for this change is not in effect; run the command again with the kit "
                   "in effect")
ZV_DEFINE_SENTINEL(ErrRecoveryRotationOutOfDate,
                   "secretsync: the pending recovery rotation is out of date and was dropped, so "
                   "the recovery kit it showed is not in effect; run it again")
ZV_DEFINE_SENTINEL(ErrBundlePredates,
                   "secretsync: the recovery bundle predates the vault's current key; finish the "
                   "stopped removal on a device that still syncs (`zv secrets devices remove "
                   "--resume`), then recover again; if no device still syncs, this bundle cannot "
                   "recover the vault")
ZV_DEFINE_SENTINEL(ErrNothingToResume, "secretsync: there is no stopped operation to resume")

const Error& ErrRelayAuditFull() { return syncstate::ErrRelayAuditFull(); }

// Remote approvals and sandbox leases. An id prefix can fail in two ways that stay separate
// errors: ErrNoPendingApproval when nothing matches, ErrAmbiguousApprovalPrefix when more than one
// request does, since only the second is cured by typing more of the id.
// ErrRemoteApprovalUnverified states that nothing was granted, so it belongs on paths that return
// before any grant. The header's ErrNoVaultKeyForEpoch needs no definition in this group: it is an
// inline alias of ErrVaultKeyMissing, and a second sentinel for it would break callers that test
// for either name.
ZV_DEFINE_SENTINEL(ErrApprovalsNotServed,
                   "secretsync: the vault server does not serve remote approvals")
ZV_DEFINE_SENTINEL(ErrRemoteApprovalUnverified,
                   "secretsync: the remote approval did not verify, so nothing was granted")
ZV_DEFINE_SENTINEL(ErrTooManyOpenApprovals,
                   "secretsync: too many remote approval requests are open")
ZV_DEFINE_SENTINEL(ErrApproverNotAllowed,
                   "secretsync: only a human owner or editor device can answer an approval request")
ZV_DEFINE_SENTINEL(ErrNoPendingApproval, "secretsync: no pending approval request has that id")
ZV_DEFINE_SENTINEL(ErrAmbiguousApprovalPrefix,
                   "secretsync: that id prefix names more than one pending approval request")
ZV_DEFINE_SENTINEL(ErrAllowDurationOutOfRange,
                   "secretsync: the allow duration is outside what the request accepts")
ZV_DEFINE_SENTINEL(ErrNoPendingLease, "secretsync: no pending lease of this account has that id")
ZV_DEFINE_SENTINEL(ErrLeaseGrantNotSent, "secretsync: the lease grant was not sent")
ZV_DEFINE_SENTINEL(ErrLeaseCodeMismatch,
                   "secretsync: the lease code does not match this lease request; copy the full "
                   "code the sandbox printed")
ZV_DEFINE_SENTINEL(ErrLeaseLifetimeTooLong,
                   "secretsync: the lease lifetime is longer than the sandbox asked for")
ZV_DEFINE_SENTINEL(ErrLeasesNotServed, "secretsync: the vault server does not serve sandbox leases")

}  // namespace zv::secretsync
