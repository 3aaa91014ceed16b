// The backends behind Open, for the package itself and its tests: callers
// elsewhere open a keystore through Open with the pinned backend word.
#pragma once

#include <memory>
#include <string>

#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"

namespace zv::secrets {
class KeyRing;
}

namespace zv::keystore {

// Lets Open admit the "memory" backend.
void AdmitMemoryBackend(Config& cfg);

// The path of keys.age inside dir.
std::string KeyFilePath(const std::string& dir);

// Success when nothing is at keys.age inside dir (looked at without
// following a link); anything there is ErrStoredKeysMismatch, because its
// keys would be left behind by a backend other than "file".
Error RefuseForeignKeyFile(const std::string& dir);

// The process's memory keystore of (dir, install id), made empty on first
// use and shared by every later call with the same pair.
std::shared_ptr<Keystore> OpenMemoryKeystore(const std::string& dir, const std::string& install_id);

// The keychain keystore of one install over a credential store: accounts
// "zvv1/<install id>/..." of the service "zolvane", changes under
// keystore.lock in dir.
std::shared_ptr<Keystore> NewKeychainKeystore(const std::string& install_id, const std::string& dir,
                                              std::shared_ptr<secrets::KeyRing> store);

// The file keystore: keys.age in dir, sealed through vault; passphrase
// opens key files an older form sealed with the vault passphrase.
std::shared_ptr<Keystore> NewFileKeystore(const std::string& install_id, const std::string& dir,
                                          secrets::VaultSealer* vault,
                                          secrets::PassphraseCache* passphrase);

}  // namespace zv::keystore
