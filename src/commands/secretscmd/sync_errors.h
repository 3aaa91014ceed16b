// How the `secrets sync` commands show a sync error (secretsync/syncerror.h
// classifies it): the guidance tables give the error box and the JSON
// envelope a plain cause and a next step, the JSON error code comes from
// the exit code or the frame's message words, and EmitSyncError writes the
// envelope in JSON mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/flags/universal.h"
#include "cli/render/renderer.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/syncerror.h"

namespace zv::secretscmd {

using secretsync::AsSyncFailure;
using secretsync::AttentionExit;
using secretsync::ClassifySyncError;
using secretsync::HoldAttention;
using secretsync::IsLocalStorageError;
using secretsync::Quietly;
using secretsync::ServerCodeOf;
using secretsync::SyncError;
using secretsync::SyncErrorText;
using secretsync::SyncExit;
using secretsync::SyncExitCode;
using secretsync::SyncExitFor;
using secretsync::SyncFailure;

// Fills secretsync's presenter slot with this layer's JSON error codes and
// guidance; idempotent.
void InstallSyncErrorPresenter();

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
