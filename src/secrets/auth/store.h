// The session store: one private document, <home>/auth/session.json, with a
// slot per sign-in (the command line's, the desktop window's and the one for
// sync), and the saved API key file beside it. Every read and write takes
// the session file lock, so concurrent zv processes never see half a change.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "secrets/auth/session.h"

namespace zv::auth {

enum class Slot {
  kAny,    // the command line's session, else the desktop window's
  kCLI,    // "cli"
  kApp,    // "app"
  kVault,  // "vault"
};

inline constexpr int kSessionDocumentSchema = 1;

// "auth: the API-key sign-in changed while this device was being enrolled
// for sync"
const Error& ErrAPIKeySignInChanged();
// "auth: the email sign-in for sync belongs to another account than the
// current sign-in"
const Error& ErrSyncSignInAccount();

struct Store {
  std::string Path;  // <home>/auth/session.json
  Slot slot = Slot::kCLI;
  bool LockHeld = false;  // the caller already holds the session lock

  // The session of the store's slot. A missing document or slot is a
  // not-exist error (fsutil::IsNotExist); an empty token is
  // "auth: session token is empty".
  Result<Session> Load() const;
  Result<Session> LoadCLI() const;
  // The sign-in for sync ("vault" slot), read as Load reads a slot.
  Result<Session> LoadVault() const;
  // Saves an API-key device session as the sign-in for sync. Under the
  // session lock the saved API key must still be api_key and the command
  // line's sign-in must be readable and of the same account; refusals are
  // ErrVaultDeviceSession*, ErrAPIKeySignInChanged and ErrSyncSignInAccount.
  Error SaveVaultDeviceSession(std::string_view api_key, const Session& s) const;
  // Saves an email sign-in as the sign-in for sync. Under the session lock
  // the command line's sign-in must be readable and of the same account
  // (else ErrSyncSignInAccount); the other slots are kept.
  Error SaveVaultSession(const Session& s) const;
  // Writes the session into the store's slot, keeping the other slots.
  Error Save(const Session& s) const;
  // Writes into the command line's slot; a device session belongs in the
  // vault slot and is refused.
  Error SaveCLI(const Session& s) const;
  // Empties the store's slot; removes the document when no slot is left.
  Error Clear() const;

  // The saved API key, trimmed; missing or blank is a not-exist error.
  Result<std::string> LoadAPIKey() const;
  Error SaveAPIKey(std::string_view key) const;
  // Removes the saved API key; a missing file is no error.
  Error ClearAPIKey() const;

  std::string Dir() const;
  std::string LockPath() const;
  std::string APIKeyPath() const;
};

// The command line's store over <home>/auth/session.json.
Result<Store> DefaultStore();
// The desktop window's store over the same document.
Result<Store> DefaultAppStore();

}  // namespace zv::auth
