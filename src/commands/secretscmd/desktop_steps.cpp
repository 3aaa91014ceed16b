/*
 * Checks what the desktop sync actions are given and prepares the file for a new recovery kit. A
 * refusal comes back as an error under the caller's operation name, and a claimed kit file is
 * later filled through a writer callback.
 */
#include "commands/secretscmd/desktop_steps.h"

#include <filesystem>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "commands/secretscmd/sync_errors.h"

namespace zv::secretscmd {

Error DesktopInvalid(std::string_view name, std::string text) {
  return SyncErrorText(name, 2, "", std::move(text));
}

Error CheckNewPassword(std::string_view name, const std::string& password) {
  // Length is counted in code points, so six two-byte letters count as 6 and are refused although
  // they fill 12 bytes.
  if (CodePoints(password) < static_cast<size_t>(kNewPasswordMinimum))
    return DesktopInvalid(name, "the new vault password is too short");
  return {};
}

Result<KitFile> DesktopKit(std::string_view name, const std::string& path) {
  std::string p(strutil::TrimSpace(path));
  if (p.empty())
    return DesktopInvalid(
        name, "the new recovery kit is stored nowhere else: choose a new file to save it to");
  if (!std::filesystem::path(p).is_absolute())
    return DesktopInvalid(name, "give the recovery kit file as a full path");
  return ClaimKitFile(name, p);
}

secretsync::KitWriter DeliverDesktopKit(KitFile& kit) {
  // Nothing is shown, so nothing is read or waited for.
  Console silent;
  silent.in = -1;
  silent.err = &io::Discard();
  // The console is copied into the writer, but the kit is held by reference.
  return [&kit, silent](const secretsync::RecoveryKit& k) {
    return kit.Deliver(silent, false, true, k);
  };
}

}  // namespace zv::secretscmd
