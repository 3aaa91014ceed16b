// The fixed errors of the secrets store and of its redaction. Callers test
// them by identity (errors::Is) anywhere in the wrap chain, never by text.
#pragma once

#include "base/errors/error.h"

namespace zv::secrets {

const Error& ErrRefNotFound();           // "secrets: ref not found"
const Error& ErrRefExists();             // "secrets: ref already exists"
const Error& ErrInvalidRef();            // "secrets: invalid ref"
const Error& ErrInvalidMetadata();       // "secrets: invalid metadata"
const Error& ErrSearchNeedsQuery();      // "secrets: search needs a query or at least one filter"
const Error& ErrValueTooLarge();         // "secrets: value exceeds backend maximum size"
const Error& ErrIndexCorrupt();          // "secrets: index file is corrupt"
const Error& ErrUnknownBackend();        // "secrets: unknown backend"
const Error& ErrListUnsupported();       // "secrets: backend does not support List"
const Error& ErrNoPassphraseSource();    // "secrets: the file backend needs a passphrase source"
const Error& ErrBackendNotSelectable();  // "secrets: backend is not selectable from this source"
const Error& ErrInvalidBackend();        // "secrets: not a valid secrets backend"
const Error& ErrVaultPathNotAbsolute();
const Error& ErrUnsafeMemoryFolder();    // the memory backend's folder is not private
const Error& ErrUnsafeHome();            // "secrets: refusing an unsafe home"

// The failures that show a backend wrote nothing (it could not open its
// vault); a failed write that wraps one of them is repaired without asking
// the backend.
const Error& ErrPassphraseIncorrect();
const Error& ErrCachedPassphraseStale();
const Error& ErrVaultNotInitialized();
const Error& ErrVaultRolledBack();
const Error& ErrVaultUnreadable();
bool IsNotWritten(const Error& err);

// Grant scopes and allowed hosts.
const Error& ErrInvalidGrant();        // "secrets: invalid grant"
const Error& ErrNotInRepository();     // "secrets: project is not inside a git repository"
const Error& ErrProjectEmpty();        // "secrets: project is empty"
const Error& ErrInvalidAllowedHost();  // "secrets: invalid allowed host"

// Metadata checks.
const Error& ErrProfileTextNotSaved();
const Error& ErrStoredValuesUnchecked();

// Release manifests.
const Error& ErrManifestKeyMissing();
const Error& ErrManifestKeyInvalid();
const Error& ErrManifestKeyedByOtherKey();

}  // namespace zv::secrets
