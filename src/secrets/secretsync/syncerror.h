// The one error type of the sync commands: an exit code from the sync set
// (0-7, 10-14), a short reason code, the server's own code when the vault
// or the registry answered with one, and whether the command already
// showed the outcome (quiet). ClassifySyncError turns any failure of the
// engine, the vault client, the keystore, the sync state or the store into
// one. How a sync error is shown (its JSON error code, the error box's
// cause and next step) is the command layer's: it fills the presenter
// slot; unset, a sync error carries its exit code, reason and quiet mark
// only, and the renderer's own reading applies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"

namespace zv::secretsync {

// The payload of a sync error (errors::As finds it).
struct SyncFailure {
  int code = 1;             // NOLINT(readability-identifier-naming)
  std::string reason;       // NOLINT(readability-identifier-naming)
  std::string serverCode;   // NOLINT(readability-identifier-naming)
  bool quiet = false;       // NOLINT(readability-identifier-naming)
};

// Adds the abilities a sync error is shown with to a, for the error err
// carrying f.
using SyncErrorPresenter =
    std::function<void(const Error& err, const SyncFailure& f, errors::Abilities& a)>;
SyncErrorPresenter& SyncErrorPresenterSlot();

// A sync error "<command>: <cause>" that wraps cause; a cause that already
// starts "<command>: " is not labelled twice.
Error SyncError(std::string_view command, int code, std::string reason, const Error& cause,
                std::string server_code = {});
// The same over a plain text cause.
Error SyncErrorText(std::string_view command, int code, std::string reason, std::string text);
const SyncFailure* AsSyncFailure(const Error& err);

// No error stays none; a chain that already holds a sync error or an exit
// code is returned unchanged; anything else becomes a sync error by
// SyncExitFor.
Error ClassifySyncError(std::string_view command, const Error& err);

struct SyncExit {
  int code = 1;            // NOLINT(readability-identifier-naming)
  std::string reason;      // NOLINT(readability-identifier-naming)
  std::string serverCode;  // NOLINT(readability-identifier-naming)
};
SyncExit SyncExitFor(const Error& err);
// The code of the first vault refusal, token refusal or device-session
// refusal in the chain.
std::string ServerCodeOf(const Error& err);
bool IsLocalStorageError(const Error& err);

// Exit 12, quiet, with the reason of the most severe attention item; none
// when the report needs no attention.
Error AttentionExit(std::string_view command, const Report& report);
// The sync error of the chain marked quiet (what wrapped it is dropped);
// other errors unchanged.
Error Quietly(const Error& err);
// How a run ends whose failure may only say that it finished with items
// needing attention (exit 12): that one goes quietly into held and none is
// returned; any other failure is returned as it is.
Error HoldAttention(const Error& classified, Error& held);
// The exit code of the first error in the chain that has one; 1 when none.
int SyncExitCode(const Error& err);

}  // namespace zv::secretsync
