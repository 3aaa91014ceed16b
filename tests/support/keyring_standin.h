// A private session bus with gnome-keyring's Secret Service on it, for tests
// of the keychain backend and of the commands that use it.
#pragma once

#include <string>

#include "support/testenv.h"

namespace zv::testing {

// A private session bus with gnome-keyring's Secret Service on it, unlocked
// with a password piped in, homes pointed into a temporary folder, the
// daemon started again whenever it ends. The script returns once the
// service owns its bus name (gdbus waits for it).
class StandIn {
 public:
  enum class Keyring { kUnlocked, kLocked, kNone };
  explicit StandIn(Keyring mode = Keyring::kUnlocked);
  ~StandIn();
  const std::string& missing() const { return missing_; }
  const std::string& address() const { return address_; }
  // The keyring daemon running now (0 without one).
  int KeyringPid() const;

 private:
  static std::string Line(const std::string& path);
  TempDir dir_;
  std::string missing_, address_;
  int bus_pid_ = 0, supervisor_pid_ = 0;
};

}  // namespace zv::testing
