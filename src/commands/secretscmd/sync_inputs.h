// The secrets the sync commands read (vault passwords and the recovery key,
// from a file, standard input or a hidden prompt, under one set of limits),
// and the one-time delivery of a new recovery kit: shown on the terminal
// and acknowledged, or written to a new private file, before anything that
// depends on it is uploaded. Also the terminal confirmation, the code
// reader and the flag set of the commands that reseal the recovery bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "secrets/secretsync/enable.h"
#include "secrets/secretsync/reseal.h"

namespace zv::secretscmd {

// Where the secrets and the acknowledgement are read and the prompts go.
struct Console {
  int in = 0;
  io::Writer* err = nullptr;
  bool inTerminal = false;       // standard input is a terminal
  bool promptTerminal = false;   // standard input and standard error are terminals
  bool confirmTerminal = false;  // standard input and standard output are terminals
};
Console ConsoleOf(cmdtree::Command& cmd);

inline constexpr size_t kSecretInputLimit = 4096;
inline constexpr int kNewPasswordMinimum = 12;

struct SecretInputSpec {
  std::string flag;     // the flag naming a file or "-"
  std::string what;     // "the vault password"
  std::string prompt;   // the first hidden prompt
  std::string confirm;  // the second; empty for none
  int minimum = 0;      // code points; 0 for none
};
SecretInputSpec NewVaultPasswordInput();
SecretInputSpec CurrentVaultPasswordInput();
SecretInputSpec NewPasswordInput();
SecretInputSpec RecoveryKeyInput();

Result<std::string> ReadSecretInput(const Console& con, std::string_view label,
                                    const std::string& path, const SecretInputSpec& in);
// At most one byte past the limit, so the caller can tell "too long".
Result<std::string> ReadSmallSecretFile(std::string_view label, std::string_view flag,
                                        const std::string& path);
Result<std::string> ReadRecoveryKey(const Console& con, std::string_view label,
                                    const std::string& path);
Result<std::string> DecodeRecoveryKeyText(std::string_view label, std::string_view text);
// Refuses two or more inputs given as "-".
Error RefuseSharedStdin(std::string_view label,
                        const std::vector<std::pair<std::string, std::string>>& inputs);
// The number of Unicode code points of UTF-8 text.
size_t CodePoints(std::string_view s);

// The four lines the user keeps, the same on the terminal and in the file.
std::string KitText(const secretsync::RecoveryKit& kit);

// Flushes a folder's entries to disk; errors are ignored.
void FsyncDir(const std::string& dir);

// One new recovery kit's destination. A claimed file that is not written
// when the handle goes away (or is abandoned) is removed, so a kit is
// either delivered in full or leaves no file behind.
class KitFile {
 public:
  KitFile() = default;
  explicit KitFile(std::string label) : label_(std::move(label)) {}
  KitFile(KitFile&&) noexcept = default;
  KitFile& operator=(KitFile&& o) noexcept;
  ~KitFile() { Abandon(); }

  // Writes the claimed file (if any), then shows the kit and waits for the
  // acknowledgement when show is set.
  Error Deliver(const Console& con, bool show, bool json, const secretsync::RecoveryKit& kit);
  void Abandon();

  const std::string& Path() const { return path_; }
  bool Written() const { return written_; }
  bool Shown() const { return shown_; }
  bool Claimed() const { return file_.is_open(); }

 private:
  friend Result<KitFile> ClaimKitFile(std::string_view label, const std::string& path);
  void RemoveClaimed();
  Error WriteClaimed(const std::string& text);

  std::string label_, path_, name_;
  fsutil::Root parent_;
  fsutil::File file_;
  bool written_ = false, shown_ = false;
};

// An empty path gives a handle that only shows.
Result<KitFile> ClaimKitFile(std::string_view label, const std::string& path);

struct KitDestination {
  KitFile kit;
  bool show = false;
};
// The texts of the two refusals differ between enable and the other
// commands; the rules are the same.
struct KitRefusals {
  std::string noPlace;
  std::string stdinTaken;
};
KitRefusals DefaultKitRefusals();
// Refuses a run that has neither a terminal to show the kit on nor a file.
Error CheckKitPlace(const Console& con, std::string_view label, const flags::UniversalFlags& uf,
                    const std::string& kit_out, bool reads_stdin, const KitRefusals& texts);
Result<KitDestination> NewKitDestination(const Console& con, std::string_view label,
                                         const flags::UniversalFlags& uf,
                                         const std::string& kit_out, bool reads_stdin);

Error ConfirmOnTerminal(const Console& con, std::string_view label,
                        const flags::UniversalFlags& uf, std::string_view question);
Result<std::string> ReadCodeArg(const Console& con, std::string_view label,
                                std::string_view arg);

// --recovery-kit-out of the commands that hand out a new recovery kit.
void RegisterNewKitOutFlag(cmdtree::Command& cmd);

// A flag's value into `to`; a value that does not parse is an invalid
// invocation (exit 2).
Error ReadTextFlag(cmdtree::Command& cmd, const char* name, std::string& to);
Error ReadBoolFlag(cmdtree::Command& cmd, const char* name, bool& to);

// --- the commands that reseal the recovery bundle ---

struct BundleSecretFlags {
  std::string passwordFile, recoveryKeyFile, kitOut;
  bool newRecoveryKey = false;
};
void RegisterBundleSecretFlags(cmdtree::Command& cmd);
Result<BundleSecretFlags> ReadBundleSecretFlags(cmdtree::Command& cmd);
Error CheckBundleSecretFlags(std::string_view label, const BundleSecretFlags& f);

struct BundleSecrets {
  std::string label;
  bool jsonMode = false;
  std::string password;
  std::string recoveryKey;  // decoded bytes; empty with newKey
  bool newKey = false;
  std::optional<KitFile> kit;
  bool showKit = false;

  BundleSecrets() = default;
  BundleSecrets(BundleSecrets&&) = default;
  BundleSecrets& operator=(BundleSecrets&&) = default;
  ~BundleSecrets() { Done(); }
  // Abandons an unwritten kit and zeroes the secrets.
  void Done();
  // Delivers through the kit handle; the handle must outlive the writer.
  secretsync::KitWriter WriteKit(const Console& con);
};
Result<BundleSecrets> ReadBundleSecrets(const Console& con, std::string_view label,
                                        const flags::UniversalFlags& uf,
                                        const BundleSecretFlags& f);

// Overwrites a secret's bytes before it is dropped.
void Wipe(std::string& s);

}  // namespace zv::secretscmd
