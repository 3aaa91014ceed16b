/*
 * Defines the sentinel errors of the secrets runtime and one predicate that groups some of them.
 * Each sentinel is a function returning a reference to a single object that lives until the
 * process ends, so callers compare with errors::Is and need not parse the text.
 */
#include "runtime/secrets/errors.h"

#include "runtime/secrets/keyring.h"

namespace zv::secrets {

// The static inside the function is built on the first call, which C++ makes thread-safe.
// Sentinels can therefore be used while other globals are still being initialised, with no
// dependence on the order of source files. The macro is undefined again after the list.
#define ZV_SECRETS_SENTINEL(name, text)          \
  const Error& name() {                          \
    static const Error e = Error::Sentinel(text); \
    return e;                                    \
  }

// Some of the texts below are instructions, not just descriptions. They name places such as
// diagnostics/manifests and manifest.key, so a change to those names has to be carried into the
// wording here too.
ZV_SECRETS_SENTINEL(ErrRefNotFound, "secrets: ref not found")
ZV_SECRETS_SENTINEL(ErrRefExists, "secrets: ref already exists")
ZV_SECRETS_SENTINEL(ErrInvalidRef, "secrets: invalid ref")
ZV_SECRETS_SENTINEL(ErrInvalidMetadata, "secrets: invalid metadata")
ZV_SECRETS_SENTINEL(ErrSearchNeedsQuery, "secrets: search needs a query or at least one filter")
ZV_SECRETS_SENTINEL(ErrValueTooLarge, "secrets: value exceeds backend maximum size")
ZV_SECRETS_SENTINEL(ErrIndexCorrupt, "secrets: index file is corrupt")
ZV_SECRETS_SENTINEL(ErrUnknownBackend, "secrets: unknown backend")
ZV_SECRETS_SENTINEL(ErrListUnsupported, "secrets: backend does not support List")
ZV_SECRETS_SENTINEL(ErrNoPassphraseSource, "secrets: the file backend needs a passphrase source")
ZV_SECRETS_SENTINEL(ErrBackendNotSelectable, "secrets: backend is not selectable from this source")
ZV_SECRETS_SENTINEL(ErrInvalidBackend, "secrets: not a valid secrets backend")
ZV_SECRETS_SENTINEL(ErrVaultPathNotAbsolute,
                    "secrets: vault_path must be an absolute path (or start with ~/)")
ZV_SECRETS_SENTINEL(ErrUnsafeMemoryFolder,
                    "secrets: the memory backend's folder is not a private directory of this user")
ZV_SECRETS_SENTINEL(ErrPassphraseIncorrect, "secrets: passphrase is incorrect")
ZV_SECRETS_SENTINEL(ErrCachedPassphraseStale, "secrets: cached passphrase no longer opens the vault")
ZV_SECRETS_SENTINEL(ErrVaultNotInitialized, "secrets: vault is not initialized")
ZV_SECRETS_SENTINEL(ErrVaultRolledBack,
                    "secrets: vault is older than the last one recorded for this host")
ZV_SECRETS_SENTINEL(ErrVaultUnreadable, "secrets: vault file cannot be read")
ZV_SECRETS_SENTINEL(ErrInvalidGrant, "secrets: invalid grant")
ZV_SECRETS_SENTINEL(ErrNotInRepository, "secrets: project is not inside a git repository")
ZV_SECRETS_SENTINEL(ErrProjectEmpty, "secrets: project is empty")
ZV_SECRETS_SENTINEL(ErrInvalidAllowedHost, "secrets: invalid allowed host")
ZV_SECRETS_SENTINEL(
    ErrProfileTextNotSaved,
    "secrets: profile text not saved: a release manifest could not be read, so the text could "
    "not be checked for a secret value this device released. Move the manifests that cannot be "
    "read (.json files that do not parse, or that were keyed by a manifest.key that is gone) out "
    "of diagnostics/manifests in the Zolvane home (~/.zolvane unless ZOLVANE_HOME is set) and "
    "retry; a manifest that cannot be read strikes nothing anyway. Clearing a field (passing it "
    "empty) is never refused")
ZV_SECRETS_SENTINEL(ErrStoredValuesUnchecked,
                    "secrets: profile text not saved: some stored values could not be checked")
ZV_SECRETS_SENTINEL(ErrManifestKeyMissing, "secrets: release manifest key is missing")
ZV_SECRETS_SENTINEL(ErrManifestKeyInvalid,
                    "secrets: release manifest key file is not a valid key; move it aside to "
                    "start a new key, and the manifests it keyed will report unreadable until "
                    "they are deleted")
ZV_SECRETS_SENTINEL(ErrManifestKeyedByOtherKey,
                    "secrets: redaction manifest was keyed by another release manifest key")

#undef ZV_SECRETS_SENTINEL

bool IsNotWritten(const Error& err) {
  // True when err is, or wraps, one of these seven values; ErrKeyRingUnavailable is the one not
  // defined here. The list holds pointers because an initializer list cannot hold references, and
  // they stay valid as the sentinels are never destroyed before exit. A new sentinel is not picked
  // up by itself: it has to be added to this list.
  for (const Error* e : {&ErrPassphraseIncorrect(), &ErrCachedPassphraseStale(),
                         &ErrNoPassphraseSource(), &ErrVaultNotInitialized(),
                         &ErrVaultRolledBack(), &ErrVaultUnreadable(), &ErrKeyRingUnavailable()})
    if (errors::Is(err, *e)) return true;
  // False says only that none of the seven was found: ErrValueTooLarge and ErrIndexCorrupt, for
  // instance, end up here.
  return false;
}

}  // namespace zv::secrets
