// What the commands that share a vault (devices, members) have in common:
// the lock-wait flag and its range, the terminal confirmation, the refresh
// cycle of the listing commands and how a listing ends (its view first,
// then the quiet exit 12 of a cycle that left attention), and the text
// lines of attention items and of secrets to rotate after a removal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "cli/help/helpspec.h"
#include "cli/render/renderer.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/engine.h"

namespace zv::secretscmd {

using cmdtree::Command;

inline constexpr std::chrono::minutes kSharingMaxLockWait{10};

// --wait-lock, 30 seconds by default.
void RegisterSharingWaitLock(Command& cmd);
// The flag's value; out of (0, 10m] is exit 2.
Result<std::chrono::nanoseconds> SharingWaitLock(Command& cmd, std::string_view command);
Result<bool> SharingBool(Command& cmd, std::string_view command, const char* name);

help::AgentContract SharingContract(const char* tier, const char* confirmation,
                                    const char* network, const char* input, const char* kind);

// --yes confirms; without a terminal (or under --no-interactive) exit 2
// "confirm on a terminal or pass --yes"; any answer but yes is exit 2
// "declined".
Error ConfirmOnTerminal(Command& cmd, std::string_view command, const flags::UniversalFlags& uf,
                        const std::string& question);

// A join or offer code argument, trimmed; "-" reads one line of standard
// input (at most 16 KiB).
Result<std::string> ReadCodeArg(Command& cmd, std::string_view command, const std::string& arg);

// One sync cycle before a listing. An attention outcome (exit 12) comes
// back quiet in `held` and the listing goes on; any other failure is
// returned and nothing is listed.
Error RefreshBeforeListing(const ctx::Context& ctx, secretsync::Engine& e, std::string_view command,
                           std::chrono::nanoseconds lock_wait, secretsync::Report& report,
                           Error& held);

// Renders a listing, then ends as a refreshed listing does: the held quiet
// error, else exit 12 when the cycle left attention, else success.
Error FinishListing(render::Renderer& r, const render::ViewModel& vm, std::string_view command,
                    const Error& held, const secretsync::Report& report);

// What a listing shows, read from the opened engine after the refresh;
// its failure is classified under the command's name.
using ListingView =
    std::function<Result<std::unique_ptr<render::ViewModel>>(const ctx::Context&,
                                                             secretsync::Engine&)>;
// A listing command's whole run: --refresh and --wait-lock, the engine,
// the refresh cycle when asked, the view, and the ending of FinishListing;
// a failure before the view is rendered as the command's error.
Error RunListing(Command& cmd, std::string_view command, const ListingView& view);

// The help and flags every listing command shares: the effects of
// --refresh, the exit codes (0 is "<what> listed"), the contract with
// output kind `kind`, then --refresh and --wait-lock. spec brings the
// command's own details and examples.
void PrepareListingCmd(Command& cmd, help::HelpSpec spec, const char* what, const char* kind);

// "needs attention: <code> <label>[ (<reason>)]" per item; the label and
// the reason are escaped (both can come from the vault service).
std::vector<std::string> AttentionLines(const std::vector<SyncItem>& items);

// The secrets a removed device could read: the header, the stored names
// (escaped) and "  and N not stored on this device" for the rest.
std::vector<std::string> NeedsRotateLines(int64_t count, const std::vector<std::string>& refs);

}  // namespace zv::secretscmd
