// The operating system's credential store as the keychain backend sees it:
// one secret text per (service, account). On Linux it is the freedesktop
// Secret Service, reached over the session bus by a small D-Bus client of
// our own (libsecret has no static archive, and libdbus's needs a shared
// libsystemd), which speaks only what these three operations need.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::secrets {

const Error& ErrKeyRingNotFound();  // "secrets: keyring: credential not found"
const Error& ErrKeyRingTooBig();    // "secrets: keyring: secret text too big"
// No Secret Service on the session bus, no bus at all, or a locked
// collection: the message names the file backend as the way out.
const Error& ErrKeyRingUnavailable();

// The largest secret text the credential facility takes.
inline constexpr size_t kMaxKeyRingSecretText = 2560;

class KeyRing {
 public:
  virtual ~KeyRing() = default;
  virtual Error Set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  virtual Error Delete(std::string_view service, std::string_view account) = 0;
};

// The Secret Service on the session bus named by DBUS_SESSION_BUS_ADDRESS.
// The bus address is read when the first call connects; the connection is
// kept for the object's life and opened again after a failed call. A call
// that would need a prompt (a locked collection, no default collection)
// fails instead of waiting for one.
std::shared_ptr<KeyRing> SecretServiceKeyRing(std::chrono::milliseconds reply_wait = std::chrono::seconds(25));

}  // namespace zv::secrets
