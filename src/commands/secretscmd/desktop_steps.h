// The steps the desktop sync actions share: the request refusals (exit 2), the
// new-password rule, and the kit file the page names, claimed before
// anything is sent and written without ever being shown.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/secretscmd/sync_inputs.h"
#include "secrets/secretsync/reseal.h"

namespace zv::secretscmd {

// Every desktop action waits this long at most for the cycle lock.
inline constexpr std::chrono::seconds kDesktopLockWait{30};

// A refused request: exit 2 with the text after the operation name.
Error DesktopInvalid(std::string_view name, std::string text);

// At least 12 code points.
Error CheckNewPassword(std::string_view name, const std::string& password);

// The page's path, trimmed, must be absolute; the file is claimed new.
Result<KitFile> DesktopKit(std::string_view name, const std::string& path);

// Writes the kit to the claimed file only; the handle must outlive the
// writer.
secretsync::KitWriter DeliverDesktopKit(KitFile& kit);

}  // namespace zv::secretscmd
