// The one error type of the `secrets sync` commands: an exit code from the
// sync set (0-7, 10-14), a short reason code, the server's own code when the
// vault or the registry answered with one, and whether the command already
// showed the outcome (quiet). ClassifySyncError turns any failure of the
// engine, the vault client, the keystore, the sync state or the store into
// one; the guidance tables give the error box and the JSON envelope a plain
// cause and a next step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "secrets/secretsync/cycle.h"

namespace zv::secretscmd {

// The payload of a sync error (errors::As finds it).
struct SyncFailure {
  int code = 1;
  std::string reason;
  std::string serverCode;
  bool quiet = false;
};

// A sync error "<command>: <cause>" that wraps cause; a cause that already
// starts "<command>: " is not labelled twice.
Error SyncError(std::string_view command, int code, std::string reason, const Error& cause,
                std::string server_code = {});
// The same over a plain text cause.
Error SyncErrorText(std::string_view command, int code, std::string reason, std::string text);
const SyncFailure* AsSyncFailure(const Error& err);

// No error stays none; a chain that already holds a sync error or a command
// error of the secrets commands is returned unchanged; anything else becomes
// a sync error by SyncExitFor.
Error ClassifySyncError(std::string_view command, const Error& err);

struct SyncExit {
  int code = 1;
  std::string reason;
  std::string serverCode;
};
SyncExit SyncExitFor(const Error& err);
// The code of the first vault refusal, token refusal or device-session
// refusal in the chain.
std::string ServerCodeOf(const Error& err);
bool IsLocalStorageError(const Error& err);

// Exit 12, quiet, with the reason of the most severe attention item; none
// when the report needs no attention.
Error AttentionExit(std::string_view command, const secretsync::Report& report);
// The sync error of the chain marked quiet (what wrapped it is dropped);
// other errors unchanged.
Error Quietly(const Error& err);
// How a run ends whose failure may only say that it finished with items
// needing attention (exit 12): that one goes quietly into held and none is
// returned; any other failure is returned as it is.
Error HoldAttention(const Error& classified, Error& held);
// The exit code of the first error in the chain that has one; 1 when none.
int SyncExitCode(const Error& err);

// Classifies, writes the JSON error envelope in JSON mode unless quiet, and
// returns the classified error for the frame to end with.
Error EmitSyncError(render::Renderer& r, const flags::UniversalFlags& uf, std::string_view command,
                    const Error& err);

struct SyncGuidance {
  std::string cause;
  std::string next;
};
// None for a device-session refusal (it explains itself); else the server
// code's row, else the reason's row.
std::optional<SyncGuidance> GuidanceFor(const Error& err, const SyncFailure& f);
// The part of a message before its first ": ".
std::string CommandOfMessage(std::string_view message);

// The sync error's JSON error code: its own for the sync codes that name
// one, else the frame's message words (never the frame's exit-code table,
// which gives 7 another meaning).
std::string SyncJSONErrorCode(const Error& err, const SyncFailure& f);

}  // namespace zv::secretscmd
