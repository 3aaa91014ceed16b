// The session store: one private document, <home>/auth/session.json, with a
// slot per sign-in (the command line's, the desktop window's and the one for
// sync), and the saved API key file beside it. Every read and write takes
// the session file lock, so concurrent zv processes never see half a change.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "runtime/auth/session.h"

namespace zv::auth {

enum class Slot {
  kAny,    // the command line's session, else the desktop window's
  kCLI,    // "cli"
  kApp,    // "app"
  kVault,  // "vault"
};

inline constexpr int kSessionDocumentSchema = 1;

struct Store {
  std::string Path;  // <home>/auth/session.json
  Slot slot = Slot::kCLI;
  bool LockHeld = false;  // the caller already holds the session lock

  // The session of the store's slot. A missing document or slot is a
  // not-exist error (fsutil::IsNotExist); an empty token is
  // "auth: session token is empty".
  Result<Session> Load() const;
  Result<Session> LoadCLI() const;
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
