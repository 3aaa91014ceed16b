/*
 * Defines the secrets store's fixed errors and sorts out those that prove a failed write left
 * nothing behind. Other code wraps these errors and looks for them by identity, so the texts serve
 * the reader of a message while the objects drive decisions. IsNotWritten applies the same
 * identity test to a short list, one member of which comes from the keyring header.
 */
#include "secrets/secrets/errors.h"

#include "secrets/secrets/keyring.h"

namespace zv::secrets {

// Rewording a text leaves identity tests working, but merging two errors does not:
// ErrProfileTextNotSaved and ErrStoredValuesUnchecked open with the same words, yet
// ImportSkipReason gives each its own explanation.
ZV_DEFINE_SENTINEL(ErrRefNotFound, "secrets: ref not found")
ZV_DEFINE_SENTINEL(ErrRefExists, "secrets: ref already exists")
ZV_DEFINE_SENTINEL(ErrInvalidRef, "secrets: invalid ref")
ZV_DEFINE_SENTINEL(ErrInvalidMetadata, "secrets: invalid metadata")
ZV_DEFINE_SENTINEL(ErrSearchNeedsQuery, "secrets: search needs a query or at least one filter")
ZV_DEFINE_SENTINEL(ErrValueTooLarge, "secrets: value exceeds backend maximum size")
ZV_DEFINE_SENTINEL(ErrUnsafeHome, "secrets: refusing an unsafe home")
ZV_DEFINE_SENTINEL(ErrIndexCorrupt, "secrets: index file is corrupt")
ZV_DEFINE_SENTINEL(ErrUnknownBackend, "secrets: unknown backend")
ZV_DEFINE_SENTINEL(ErrListUnsupported, "secrets: backend does not support List")
ZV_DEFINE_SENTINEL(ErrNoPassphraseSource, "secrets: the file backend needs a passphrase source")
ZV_DEFINE_SENTINEL(ErrBackendNotSelectable, "secrets: backend is not selectable from this source")
ZV_DEFINE_SENTINEL(ErrInvalidBackend, "secrets: not a valid secrets backend")
ZV_DEFINE_SENTINEL(ErrVaultPathNotAbsolute,
                   "secrets: vault_path must be an absolute path (or start with ~/)")
ZV_DEFINE_SENTINEL(ErrUnsafeMemoryFolder,
                   "secrets: the memory backend's folder is not a private directory of this user")
ZV_DEFINE_SENTINEL(ErrPassphraseIncorrect, "secrets: passphrase is incorrect")
ZV_DEFINE_SENTINEL(ErrCachedPassphraseStale, "secrets: cached passphrase no longer opens the vault")
ZV_DEFINE_SENTINEL(ErrVaultNotInitialized, "secrets: vault is not initialized")
ZV_DEFINE_SENTINEL(ErrVaultRolledBack,
                   "secrets: vault is older than the last one recorded for this host")
ZV_DEFINE_SENTINEL(ErrVaultUnreadable, "secrets: vault file cannot be read")
ZV_DEFINE_SENTINEL(ErrInvalidGrant, "secrets: invalid grant")
ZV_DEFINE_SENTINEL(ErrNotInRepository, "secrets: project is not inside a git repository")
ZV_DEFINE_SENTINEL(ErrProjectEmpty, "secrets: project is empty")
ZV_DEFINE_SENTINEL(ErrInvalidAllowedHost, "secrets: invalid allowed host")
ZV_DEFINE_SENTINEL(
    ErrProfileTextNotSaved,
    "secrets: profile text not saved: a release manifest could not be read, so the text could "
    "not be checked for a secret value this device released. Move the manifests that cannot be "
    "read (.json files that do not parse, or that were keyed by a manifest.key that is gone) out "
    "of diagnostics/manifests in the Zolvane home (~/.zolvane unless ZOLVANE_HOME is set) and "
    "retry; a manifest that cannot be read strikes nothing anyway. Clearing a field (passing it "
    "empty) is never refused")
ZV_DEFINE_SENTINEL(ErrStoredValuesUnchecked,
                   "secrets: profile text not saved: some stored values could not be checked")
ZV_DEFINE_SENTINEL(ErrManifestKeyMissing, "secrets: release manifest key is missing")
ZV_DEFINE_SENTINEL(ErrManifestKeyInvalid,
                   "secrets: release manifest key file is not a valid key; move it aside to "
                   "start a new key, and the manifests it keyed will report unreadable until "
                   "they are deleted")
ZV_DEFINE_SENTINEL(ErrManifestKeyedByOtherKey,
                   "secrets: redaction manifest was keyed by another release manifest key")

bool IsNotWritten(const Error& err) {
  // The list holds addresses, so the sentinels themselves are compared and not copied. An error
  // that wraps ErrVaultRolledBack at any depth gives true; ErrValueTooLarge gives false. Add an
  // error here only if it cannot occur once a write has begun, since a caller takes true as proof
  // that the backend holds nothing new.
  for (const Error* e : {&ErrPassphraseIncorrect(), &ErrCachedPassphraseStale(),
                         &ErrNoPassphraseSource(), &ErrVaultNotInitialized(),
                         &ErrVaultRolledBack(), &ErrVaultUnreadable(), &ErrKeyRingUnavailable()})
    if (errors::Is(err, *e)) return true;
  // False means only that the outcome is not known from the error, not that something was written.
  return false;
}

}  // namespace zv::secrets
